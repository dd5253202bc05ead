// The Chinese rules of the natural time parser, simplified and traditional
// characters alike.

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "temporal/calendar_compute.h"
#include "temporal/parser_rules.h"

namespace tessaron::temporal::rules {
namespace {
// The rules of this language, apart from those of the others.
namespace chinese {

// The first entry of `table` that the text holds at `pos` (longer entries
// that share a beginning come first in the tables).
template <class V, std::size_t N>
std::optional<std::pair<V, std::size_t>> literal_in(const Scan& scan, std::size_t pos,
                                                    const NameTable<V, N>& table) {
  // The first hit wins, not the longest. With 下 placed before 下个, the text 下个周五 would stop after 下
  // and the weekday behind 个 would not be found.
  for (const auto& [value, text] : table) {
    if (const auto end = scan.literal(pos, text)) return std::pair{value, *end};
  }
  return std::nullopt;
}

// A day word as a shift in days from the reference day. The part is for words such as 今晚, which
// already say how a following clock time is to be read: 今晚八点 is 20:00.
struct NamedDay {
  std::int64_t shift;
  DayPart part;
};

constexpr NameTable<NamedDay, 17> kDays{{
    {{3, DayPart::kNone}, "大后天"},
    {{3, DayPart::kNone}, "大後天"},
    {{-3, DayPart::kNone}, "大前天"},
    {{0, DayPart::kNone}, "今天"},
    {{0, DayPart::kNone}, "今日"},
    {{1, DayPart::kNone}, "明天"},
    {{1, DayPart::kNone}, "明日"},
    {{2, DayPart::kNone}, "后天"},
    {{2, DayPart::kNone}, "後天"},
    {{-1, DayPart::kNone}, "昨天"},
    {{-1, DayPart::kNone}, "昨日"},
    {{-2, DayPart::kNone}, "前天"},
    {{0, DayPart::kEvening}, "今晚"},
    {{1, DayPart::kEvening}, "明晚"},
    {{-1, DayPart::kEvening}, "昨晚"},
    {{0, DayPart::kMorning}, "今早"},
    {{1, DayPart::kMorning}, "明早"},
}};

// this / next / last before a week word or a weekday.
constexpr NameTable<std::int64_t, 17> kWeekShifts{{
    {2, "下下个"},
    {2, "下下個"},
    {-2, "上上个"},
    {-2, "上上個"},
    {2, "下下"},
    {-2, "上上"},
    {0, "这个"},
    {0, "這個"},
    {1, "下个"},
    {1, "下個"},
    {-1, "上个"},
    {-1, "上個"},
    {0, "这"},
    {0, "這"},
    {0, "本"},
    {1, "下"},
    {-1, "上"},
}};

// The value 1 marks the words that can form a weekend with 末, as in 周末; chinese_day() tests it.
constexpr NameTable<int, 5> kWeekWords{
    {{0, "星期"}, {0, "礼拜"}, {0, "禮拜"}, {1, "周"}, {1, "週"}}};

constexpr NameTable<std::int64_t, 15> kMonthPeriods{{
    {2, "下下个月"},
    {2, "下下個月"},
    {-2, "上上个月"},
    {-2, "上上個月"},
    {0, "本月"},
    {0, "这个月"},
    {0, "這個月"},
    {0, "这月"},
    {0, "這月"},
    {1, "下个月"},
    {1, "下個月"},
    {1, "下月"},
    {-1, "上个月"},
    {-1, "上個月"},
    {-1, "上月"},
}};

constexpr NameTable<std::int64_t, 11> kQuarterPeriods{{
    {0, "本季度"},
    {0, "这个季度"},
    {0, "這個季度"},
    {0, "这季度"},
    {0, "這季度"},
    {1, "下个季度"},
    {1, "下個季度"},
    {1, "下季度"},
    {-1, "上个季度"},
    {-1, "上個季度"},
    {-1, "上季度"},
}};

constexpr NameTable<std::int64_t, 6> kYearPeriods{{
    {0, "今年"},
    {1, "明年"},
    {-1, "去年"},
    {-2, "前年"},
    {2, "后年"},
    {2, "後年"},
}};

constexpr NameTable<DayPart, 12> kParts{{
    {DayPart::kMorning, "上午"},
    {DayPart::kMorning, "早上"},
    {DayPart::kMorning, "早晨"},
    {DayPart::kMorning, "清晨"},
    {DayPart::kMorning, "凌晨"},
    {DayPart::kNoon, "中午"},
    {DayPart::kAfternoon, "下午"},
    {DayPart::kEvening, "傍晚"},
    {DayPart::kEvening, "晚上"},
    {DayPart::kEvening, "夜里"},
    {DayPart::kEvening, "夜裡"},
    {DayPart::kEvening, "夜晚"},
}};

// Longer words before their beginnings (分钟 before 分).
constexpr NameTable<Unit, 30> kUnits{{
    {Unit::kHour, "个小时"}, {Unit::kHour, "個小時"},    {Unit::kHour, "小时"},
    {Unit::kHour, "小時"},   {Unit::kHour, "个钟头"},    {Unit::kHour, "個鐘頭"},
    {Unit::kHour, "钟头"},   {Unit::kHour, "鐘頭"},      {Unit::kMinute, "分钟"},
    {Unit::kMinute, "分鐘"}, {Unit::kSecond, "秒钟"},    {Unit::kSecond, "秒鐘"},
    {Unit::kSecond, "秒"},   {Unit::kDay, "天"},         {Unit::kDay, "日"},
    {Unit::kWeek, "个星期"}, {Unit::kWeek, "個星期"},    {Unit::kWeek, "星期"},
    {Unit::kWeek, "个礼拜"}, {Unit::kWeek, "個禮拜"},    {Unit::kWeek, "周"},
    {Unit::kWeek, "週"},     {Unit::kYear, "年"},        {Unit::kWeek, "礼拜"},
    {Unit::kWeek, "禮拜"},   {Unit::kMonth, "个月"},     {Unit::kMonth, "個月"},
    {Unit::kMinute, "分"},   {Unit::kQuarter, "个季度"}, {Unit::kQuarter, "個季度"},
}};

// The value is the sign that offset() multiplies the count by.
constexpr NameTable<int, 9> kDirections{{
    {1, "以后"},
    {1, "以後"},
    {1, "之后"},
    {1, "之後"},
    {1, "后"},
    {1, "後"},
    {-1, "以前"},
    {-1, "之前"},
    {-1, "前"},
}};

// For this table and the three after it only the end of the match is used; the 0 is not read.
constexpr NameTable<int, 2> kClassifiers{{{0, "个"}, {0, "個"}}};
constexpr NameTable<int, 3> kDayMarks{{{0, "日"}, {0, "号"}, {0, "號"}}};
constexpr NameTable<int, 6> kLunar{{
    {0, "农历"},
    {0, "農曆"},
    {0, "阴历"},
    {0, "陰曆"},
    {0, "旧历"},
    {0, "舊曆"},
}};
// Festivals, which the parser does not date (most follow the lunar
// calendar); after a year word (明年春节) they leave the whole stretch
// unmatched rather than the year word alone. Longer words before their
// beginnings.
constexpr NameTable<int, 59> kFestivals{{
    {0, "春节"},     {0, "春節"},   {0, "元宵节"}, {0, "元宵節"}, {0, "元宵"},   {0, "清明节"},
    {0, "清明節"},   {0, "清明"},   {0, "端午节"}, {0, "端午節"}, {0, "端午"},   {0, "七夕节"},
    {0, "七夕節"},   {0, "七夕"},   {0, "中元节"}, {0, "中元節"}, {0, "中秋节"}, {0, "中秋節"},
    {0, "中秋"},     {0, "重阳节"}, {0, "重陽節"}, {0, "重阳"},   {0, "重陽"},   {0, "腊八节"},
    {0, "臘八節"},   {0, "腊八"},   {0, "臘八"},   {0, "除夕"},   {0, "小年"},   {0, "大年三十"},
    {0, "大年初一"}, {0, "年三十"}, {0, "国庆节"}, {0, "國慶節"}, {0, "国庆"},   {0, "國慶"},
    {0, "劳动节"},   {0, "勞動節"}, {0, "五一"},   {0, "儿童节"}, {0, "兒童節"}, {0, "六一"},
    {0, "元旦"},     {0, "情人节"}, {0, "情人節"}, {0, "妇女节"}, {0, "婦女節"}, {0, "母亲节"},
    {0, "母親節"},   {0, "父亲节"}, {0, "父親節"}, {0, "感恩节"}, {0, "感恩節"}, {0, "圣诞节"},
    {0, "聖誕節"},   {0, "圣诞"},   {0, "聖誕"},   {0, "复活节"}, {0, "復活節"},
}};
// The table sizes are written by hand. Too many entries do not compile, but too few would leave
// entries with empty text at the end of the array.
static_assert(all_named(kDays));
static_assert(all_named(kWeekShifts));
static_assert(all_named(kWeekWords));
static_assert(all_named(kMonthPeriods));
static_assert(all_named(kQuarterPeriods));
static_assert(all_named(kYearPeriods));
static_assert(all_named(kParts));
static_assert(all_named(kUnits));
static_assert(all_named(kDirections));
static_assert(all_named(kClassifiers));
static_assert(all_named(kDayMarks));
static_assert(all_named(kLunar));
static_assert(all_named(kFestivals));

// A count: ASCII or fullwidth digits, or Chinese numerals read as a number
// (二十三, 一百零五; a positional run such as 二五 is no count).
struct Count {
  std::uint64_t value = 0;
  std::size_t end = 0;
  // When set, the value is not used: offset() consumes the words without a point, and
  // chinese_date() puts UINT64_MAX in place of the year.
  bool overflow = false;
};

std::optional<Count> count_at(const Scan& scan, std::size_t pos) {
  // Digits are tried first, then numerals. The positional flag separates 二十五, a count, from 二五,
  // which is refused.
  if (const auto n = scan.number(pos)) return Count{n->value, n->end, n->overflow};
  if (const auto c = scan.chinese_number(pos); c && !c->positional) {
    return Count{c->value, c->end, c->overflow};
  }
  return std::nullopt;
}

// A small number (month, day, hour, minute): at most two digits, or
// Chinese numerals; `leading_zero` also accepts 零五 and 〇五.
std::optional<Count> small_at(const Scan& scan, std::size_t pos, bool leading_zero = false) {
  if (const auto n = scan.number(pos)) {
    // A longer run of digits is refused as a whole, so 2025 is not cut to 20.
    if (n->digits > 2) return std::nullopt;
    return Count{n->value, n->end, false};
  }
  if (const auto c = scan.chinese_number(pos)) {
    // A positional run passes only where the caller allows a leading zero, and then only with two
    // characters: 零五 is 5, 二五 stays refused.
    if (c->positional && !(leading_zero && c->leading_zero && c->characters == 2)) {
      return std::nullopt;
    }
    if (c->value > 99) return std::nullopt;
    return Count{c->value, c->end, false};
  }
  return std::nullopt;
}

// A year: digits, or numerals digit by digit (二〇二五) or with units.
std::optional<Count> year_at(const Scan& scan, std::size_t pos) {
  // Unlike count_at(), this keeps positional runs, because 二〇二五 is an ordinary way to write a
  // year.
  if (const auto n = scan.number(pos)) return Count{n->value, n->end, n->overflow};
  if (const auto c = scan.chinese_number(pos)) return Count{c->value, c->end, c->overflow};
  return std::nullopt;
}

std::size_t optional_classifier(const Scan& scan, std::size_t pos) {
  // Without a classifier the position comes back unchanged, so callers can go on from the result
  // either way.
  if (const auto c = literal_in(scan, pos, kClassifiers)) return c->second;
  return pos;
}

// 周五, 星期日, 礼拜天: the ISO weekday and the end.
std::optional<std::pair<unsigned, std::size_t>> weekday_at(const Scan& scan, std::size_t pos) {
  const auto head = literal_in(scan, pos, kWeekWords);
  // The weekday characters take three bytes each in UTF-8. The length is tested first so that the
  // slice is complete.
  if (!head || head->second + 3 > scan.size()) return std::nullopt;
  const auto weekday = parse_weekday(scan.text().substr(head->second, 3));
  if (!weekday) return std::nullopt;
  // parse_weekday() gives 0 for Sunday, while the calendar functions count ISO weekdays from 1 to
  // 7.
  return std::pair{*weekday == 0 ? 7u : *weekday, head->second + 3};
}

DayMatch day_of(std::optional<local_days> day, std::size_t end, Grain grain = Grain::kDay,
                bool takes_clock = true, DayPart part = DayPart::kNone) {
  // An empty `day` still gives a match, marked invalid: the words were recognised but name no day.
  // day_and_clock() then consumes them without a point.
  DayMatch out;
  out.end = end;
  out.valid = day.has_value();
  if (day) out.day = *day;
  out.grain = grain;
  out.takes_clock = takes_clock;
  out.part = part;
  return out;
}

// 2025年3月15日, 2025年3月, 3月15号, 十五日.
std::optional<DayMatch> chinese_date(const Context& context, std::size_t pos) {
  // Tries the forms by how they begin: a named month, a year word, a number before 年, then a bare
  // month or day. A return of none leaves the text to the other rules.
  const Scan& scan = context.scan;
  std::optional<std::uint64_t> year;
  std::size_t p = pos;
  // 下个月15号, 本月二十日: a day of a named month.
  if (const auto named = literal_in(scan, pos, kMonthPeriods)) {
    const auto day = small_at(scan, named->second);
    const auto mark = day ? literal_in(scan, day->end, kDayMarks) : std::nullopt;
    // A named month without a day is no date here; chinese_day() reads 下个月 alone further down.
    if (!mark) return std::nullopt;
    const auto first = period_start(context.reference_day, Unit::kMonth, named->first);
    std::optional<local_days> date;
    if (first) {
      const std::chrono::year_month_day month{*first};
      // make_date() gives none when the month lacks the day, so 下个月31号 said in May is consumed
      // without a point, since June has 30 days.
      date = make_date(static_cast<int>(month.year()), static_cast<unsigned>(month.month()),
                       static_cast<std::int64_t>(std::min<std::uint64_t>(day->value, 99)));
    }
    return day_of(date, mark->second);
  }
  // 明年3月15日, 今年三月: the year of a year word.
  if (const auto named = literal_in(scan, pos, kYearPeriods)) {
    const auto month = small_at(scan, named->second);
    // A year word without a month is left to chinese_day(), which reads it as the whole year.
    if (!month) return std::nullopt;
    const auto month_end = scan.literal(month->end, "月");
    if (!month_end) return std::nullopt;
    const auto first = period_start(context.reference_day, Unit::kYear, named->first);
    if (!first) return day_of(std::nullopt, *month_end);
    const auto y =
        static_cast<std::uint64_t>(static_cast<int>(std::chrono::year_month_day{*first}.year()));
    const auto day = small_at(scan, *month_end);
    const auto mark = day ? literal_in(scan, day->end, kDayMarks) : std::nullopt;
    if (!mark) {
      const auto start =
          month->value >= 1 && month->value <= 12
              ? make_date(static_cast<std::int64_t>(y), static_cast<std::int64_t>(month->value), 1)
              : std::nullopt;
      // 明年三月 is the first of the month with month grain, and a clock time after it is not taken as
      // part of it.
      return day_of(start, *month_end, Grain::kMonth, false);
    }
    return calendar_date(context, mark->second, y, month->value, day->value);
  }
  // A number that is not followed by 年 falls through: in 3月15日 this reads the 3, finds no 年, and
  // the month form below starts again from the same position.
  if (const auto y = year_at(scan, pos)) {
    if (const auto after = scan.literal(y->end, "年")) {
      const auto month = small_at(scan, *after);
      // Needed for 3年后, which is no date and is read by offset().
      if (!month) return std::nullopt;
      const auto month_end = scan.literal(month->end, "月");
      if (!month_end) return std::nullopt;
      const auto day = small_at(scan, *month_end);
      const auto mark = day ? literal_in(scan, day->end, kDayMarks) : std::nullopt;
      // A year too large to represent becomes the largest value, which fails the limit of 9999
      // below instead of passing as a smaller number.
      const std::uint64_t y_value = y->overflow ? UINT64_MAX : y->value;
      if (!mark) {
        // The month itself, month grain.
        std::optional<local_days> first;
        // The ranges are tested on the unsigned values, before the casts to signed ones.
        if (month->value >= 1 && month->value <= 12 && y_value <= 9999) {
          first = make_date(static_cast<std::int64_t>(y_value),
                            static_cast<std::int64_t>(month->value), 1);
        }
        return day_of(first, *month_end, Grain::kMonth, false);
      }
      return calendar_date(context, mark->second, y_value, month->value, day->value);
    }
  }
  const auto first = small_at(scan, p);
  if (!first) return std::nullopt;
  if (const auto month_end = scan.literal(first->end, "月")) {
    const auto day = small_at(scan, *month_end);
    // A bare 3月 without a day gives no date.
    if (!day) return std::nullopt;
    const auto mark = literal_in(scan, day->end, kDayMarks);
    if (!mark) return std::nullopt;
    // No year was read on this path, so `year` is passed on empty.
    return calendar_date(context, mark->second, year, first->value, day->value);
  }
  const auto mark = literal_in(scan, first->end, kDayMarks);
  if (!mark) return std::nullopt;
  // A day alone is the next one on or after the reference day: 15号 said on the 10th is in this
  // month, said on the 20th it is in the next month that has a 15th. A value such as 45 is
  // consumed without a point.
  const auto day =
      first->value >= 1 && first->value <= 31
          ? next_day_of_month(context.reference_day, static_cast<unsigned>(first->value))
          : std::nullopt;
  return day_of(day, mark->second);
}

std::optional<DayMatch> chinese_day(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  // Full dates come before the single words, because a date can begin with one: 下个月15号 must not
  // end as 下个月.
  if (const auto date = numeric_date(context, pos)) return date;
  if (const auto date = chinese_date(context, pos)) return date;
  if (const auto named = literal_in(scan, pos, kDays)) {
    return day_of(add_days(context.reference_day, named->first.shift), named->second, Grain::kDay,
                  true, named->first.part);
  }
  if (const auto weekday = weekday_at(scan, pos)) {
    // A bare weekday looks forward and includes the reference day, so 周五 said on a Friday is that
    // same day.
    return day_of(next_weekday(context.reference_day, weekday->first), weekday->second);
  }
  if (const auto shift = literal_in(scan, pos, kWeekShifts)) {
    if (const auto weekday = weekday_at(scan, shift->second)) {
      // With a shift the weekday belongs to a Monday-based week and may lie in the past: 这周一 said
      // on a Thursday is three days back, 下周一 four days ahead.
      return day_of(weekday_of_week(context.reference_day, weekday->first, shift->first),
                    weekday->second);
    }
  }
  // Weeks and weekends: 本周, 下个星期, 上礼拜, 周末, 下周末.
  std::int64_t week_shift = 0;
  std::size_t p = pos;
  const auto shift = literal_in(scan, pos, kWeekShifts);
  if (shift) {
    week_shift = shift->first;
    p = shift->second;
  }
  if (const auto week = literal_in(scan, p, kWeekWords)) {
    if (const auto weekend = scan.literal(week->second, "末"); weekend && week->first == 1) {
      // A weekend is represented by its Saturday, ISO weekday 6, with day grain. Without a shift
      // word it is that of the current week.
      return day_of(weekday_of_week(context.reference_day, 6, week_shift), *weekend, Grain::kDay,
                    false);
    }
    // A week word alone, without this, next or last, names no week and gives no match.
    if (shift) {
      return day_of(period_start(context.reference_day, Unit::kWeek, week_shift), week->second,
                    Grain::kWeek, false);
    }
  }
  // Reached for 本月 and 下个月 although kWeekShifts already matched their beginnings, since no week
  // word followed there.
  if (const auto month = literal_in(scan, pos, kMonthPeriods)) {
    return day_of(period_start(context.reference_day, Unit::kMonth, month->first), month->second,
                  Grain::kMonth, false);
  }
  if (const auto quarter = literal_in(scan, pos, kQuarterPeriods)) {
    return day_of(period_start(context.reference_day, Unit::kQuarter, quarter->first),
                  quarter->second, Grain::kQuarter, false);
  }
  if (const auto year = literal_in(scan, pos, kYearPeriods)) {
    return day_of(period_start(context.reference_day, Unit::kYear, year->first), year->second,
                  Grain::kYear, false);
  }
  return std::nullopt;
}

// 三点, 3点15分, 三点半, 三点一刻, 3点15分20秒, 15:30.
std::optional<ClockMatch> chinese_clock(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  if (const auto clock = colon_clock(context, pos)) return clock;
  const auto hour = small_at(scan, pos);
  // Hours above 23 are not read as a clock time.
  if (!hour || hour->value > 23) return std::nullopt;
  auto end = scan.literal(hour->end, "点");
  if (!end) end = scan.literal(hour->end, "點");
  if (!end) return std::nullopt;
  if (const auto o = scan.literal(*end, "钟")) end = o;
  if (const auto o = scan.literal(*end, "鐘")) end = o;
  // The reading starts as a full hour with hour grain. The parts that follow refine the clock, its
  // grain and its end together, so an early return leaves a consistent result.
  ClockMatch out{{static_cast<int>(hour->value), 0, 0, Grain::kHour, false}, *end};
  if (const auto sharp = scan.literal(*end, "整")) {
    out.end = *sharp;
    return out;
  }
  if (const auto half = scan.literal(*end, "半")) {
    out.clock.minute = 30;
    out.clock.grain = Grain::kMinute;
    out.end = *half;
    return out;
  }
  // A leading zero is allowed for minutes, so 三点零五 is 3:05.
  const auto minute = small_at(scan, *end, true);
  if (!minute) return out;
  if (const auto quarter = scan.literal(minute->end, "刻")) {
    // Only one or three quarters are accepted: 一刻 is 1 * 15 = 15 minutes, 三刻 is 45.
    if (minute->value != 1 && minute->value != 3) return std::nullopt;
    out.clock.minute = static_cast<int>(minute->value * 15);
    out.clock.grain = Grain::kMinute;
    out.end = *quarter;
    return out;
  }
  // Minutes above 59 reject the whole clock time instead of falling back to the hour.
  if (minute->value > 59) return std::nullopt;
  out.clock.minute = static_cast<int>(minute->value);
  out.clock.grain = Grain::kMinute;
  out.end = minute->end;
  // The minute mark may be missing, as in 三点十五, but seconds are read only after it.
  auto minute_mark = scan.literal(minute->end, "分");
  if (!minute_mark) return out;
  out.end = *minute_mark;
  // Seconds count only with 秒 behind them and a value up to 59. Otherwise the reading ends after 分
  // and keeps minute grain.
  if (const auto second = small_at(scan, *minute_mark, true)) {
    if (const auto second_mark = scan.literal(second->end, "秒");
        second_mark && second->value <= 59) {
      out.clock.second = static_cast<int>(second->value);
      out.clock.grain = Grain::kSecond;
      out.end = *second_mark;
    }
  }
  return out;
}

// A day, then 的, a part of the day and a clock time, each optional.
std::optional<Match> day_and_clock(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  const auto day = chinese_day(context, pos);
  if (!day) return std::nullopt;
  // Without a point, the caller steps over an impossible date as a whole instead of finding a
  // smaller time inside it.
  if (!day->valid) return Match{day->end, std::nullopt, std::nullopt};
  Match out{day->end, at_day(day->day, day->grain), std::nullopt};
  if (!day->takes_clock) return out;
  // `p` runs ahead of `out.end`, which moves only when a part of the day or a clock time is found.
  // In 明天的会议 the match therefore ends after 明天, without the 的.
  std::size_t p = scan.blanks(day->end);
  if (const auto de = scan.literal(p, "的")) p = *de;
  DayPart part = day->part;
  // A part that came with the day word is kept: 今晚 stays evening.
  if (part == DayPart::kNone) {
    if (const auto found = literal_in(scan, p, kParts)) {
      part = found->first;
      p = found->second;
      // A part without a clock time lengthens the match but leaves the point alone: 明天下午 is
      // tomorrow with day grain.
      out.end = p;
    }
  }
  if (const auto clock = chinese_clock(context, scan.blanks(p))) {
    // The day is fixed by its words, so a clock time earlier than the reference is not moved to
    // the next day as it is in clock_only().
    out.point = at_clock(day->day, in_part(clock->clock, part));
    out.end = clock->end;
  }
  return out;
}

// 一点 also means "a little" (快一点, 有一点冷, 一点儿): read so after such
// a word or before 儿/兒/点/些, it is no clock time.
bool a_little(const Scan& scan, std::size_t start, std::size_t end) {
  const std::string_view body = scan.text().substr(start, end - start);
  // The comparison covers the whole clock text, so 一点钟 and 一点半 remain clock times.
  if (body != "一点" && body != "一點") return false;
  for (std::string_view after : {"儿", "兒", "点", "點", "些"}) {
    if (scan.literal(end, after)) return true;
  }
  // With fewer than three bytes in front there is no room for one of the words below.
  if (start < 3) return false;
  const std::string_view before = scan.text().substr(start - 3, 3);
  for (std::string_view word : {"有", "快", "慢", "多", "少", "好", "大", "小", "高", "低", "差",
                                "轻", "輕", "重", "近", "远", "遠", "再", "稍"}) {
    if (before == word) return true;
  }
  return false;
}

// A clock time without a day, maybe after a part of the day: 下午三点.
std::optional<Match> clock_only(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  DayPart part = DayPart::kNone;
  std::size_t p = pos;
  if (const auto found = literal_in(scan, pos, kParts)) {
    part = found->first;
    p = found->second;
  }
  const auto clock = chinese_clock(context, p);
  if (!clock) return std::nullopt;
  // The doubt exists only without a part of the day: 下午一点 is plainly a time.
  if (part == DayPart::kNone && a_little(scan, pos, clock->end)) return std::nullopt;
  // The part is applied before the next occurrence is chosen. At 16:00, 下午三点 is 15:00, already
  // past, and so becomes 15:00 tomorrow.
  return Match{clock->end, next_clock(context, in_part(clock->clock, part)), std::nullopt};
}

// 3天后, 两个星期前, 半小时后.
std::optional<Match> offset(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  std::uint64_t count = 0;
  bool overflow = false;
  bool half = false;
  std::size_t p = pos;
  // Either a count or a leading 半 must be present; `half` remembers which, and its value is filled
  // in once the unit is known.
  if (const auto c = count_at(scan, pos)) {
    count = c->value;
    overflow = c->overflow;
    p = c->end;
  } else if (const auto h = scan.literal(pos, "半")) {
    half = true;
    p = *h;
  } else {
    return std::nullopt;
  }
  // 一个半小时: an hour and a half per count.
  if (!half) {
    const std::size_t q = optional_classifier(scan, p);
    if (const auto and_half = scan.literal(q, "半")) {
      const auto hour_unit = literal_in(scan, *and_half, kUnits);
      // A half after the count is understood for hours only.
      if (!hour_unit || hour_unit->first != Unit::kHour) return std::nullopt;
      const auto direction = literal_in(scan, hour_unit->second, kDirections);
      if (!direction) return std::nullopt;
      // Leaves room for count * 60 + 30 within a signed 64-bit value. For 两个半小时后 the sum is 2 * 60
      // + 30 = 150 minutes.
      const bool fits = !overflow && count <= static_cast<std::uint64_t>(INT64_MAX / 60 - 1);
      const auto at = fits
                          ? add_units(context.reference,
                                      direction->first * static_cast<std::int64_t>(count * 60 + 30),
                                      Unit::kMinute)
                          : std::nullopt;
      // The words were understood but the result lies outside the calendar or the number range, so
      // they are consumed without a point.
      if (!at) return Match{direction->second, std::nullopt, std::nullopt};
      return Match{direction->second, Point{*at, Grain::kMinute}, std::nullopt};
    }
  }
  // The table holds units with their classifier, such as 个小时, so the position is tried as it
  // stands before a classifier is skipped.
  auto unit = literal_in(scan, p, kUnits);
  if (!unit) {
    // 两个星期, 三个礼拜: a classifier before the unit.
    const std::size_t q = optional_classifier(scan, p);
    if (q != p) unit = literal_in(scan, q, kUnits);
  }
  if (!unit) return std::nullopt;
  const auto direction = literal_in(scan, unit->second, kDirections);
  // A length of time without a direction, such as 三天, is no point in time.
  if (!direction) return std::nullopt;
  const std::size_t end = direction->second;
  Unit u = unit->first;
  if (half) {
    // Half an hour is thirty minutes; half of another unit is no offset.
    if (u != Unit::kHour) return std::nullopt;
    u = Unit::kMinute;
    count = 30;
  }
  // The count is unsigned, so it is tested before the cast could turn it negative.
  const bool fits = !overflow && count <= static_cast<std::uint64_t>(INT64_MAX);
  const auto at =
      fits ? add_units(context.reference, direction->first * static_cast<std::int64_t>(count), u)
           : std::nullopt;
  if (!at) return Match{end, std::nullopt, std::nullopt};
  // The grain follows the unit while the instant keeps the reference's time of day: 3天后 at 10:00
  // is 10:00 three days later, with day grain.
  return Match{end, Point{*at, grain_of(u)}, std::nullopt};
}

std::optional<Match> now(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  auto end = scan.literal(pos, "现在");
  if (!end) end = scan.literal(pos, "現在");
  if (!end) return std::nullopt;
  // The point is the reference itself, so no calendar arithmetic is needed.
  return Match{*end, Point{context.reference, Grain::kSecond}, std::nullopt};
}

// The end of a lunar date (农历三月十五日, or the lunar word alone) at `pos`.
std::optional<std::size_t> lunar_date(const Context& context, std::size_t pos) {
  const auto lunar = literal_in(context.scan, pos, kLunar);
  if (!lunar) return std::nullopt;
  // Only the end of the date is used. The day that chinese_date() computes belongs to the solar
  // calendar and is dropped.
  if (const auto date = chinese_date(context, lunar->second)) return date->end;
  return lunar->second;
}

// Forms that name no single day and are consumed without an entity:
// ordinal weekdays of a month (第二个周一, 最后一个週五), recurrences
// (每周一, 每天), lunar dates (农历三月十五日) and festivals after a year
// word (明年春节).
std::optional<Match> no_single_day(const Context& context, std::size_t pos) {
  // These matches carry no point, but their length matters: if 第二个周一 were not consumed here, the
  // scan would reach 周一 and report the coming Monday.
  const Scan& scan = context.scan;
  if (const auto di = scan.literal(pos, "第")) {
    const auto n = count_at(scan, *di);
    if (!n) return std::nullopt;
    const auto weekday = weekday_at(scan, optional_classifier(scan, n->end));
    if (!weekday) return std::nullopt;
    return Match{weekday->second, std::nullopt, std::nullopt};
  }
  for (std::string_view last : {"最后", "最後"}) {
    if (const auto after = scan.literal(pos, last)) {
      std::size_t p = *after;
      if (const auto one = scan.literal(p, "一")) p = *one;
      const auto weekday = weekday_at(scan, optional_classifier(scan, p));
      if (!weekday) return std::nullopt;
      return Match{weekday->second, std::nullopt, std::nullopt};
    }
  }
  // 每周一 is consumed whole for the same reason, and 每天 through the unit table.
  if (const auto every = scan.literal(pos, "每")) {
    const std::size_t p = optional_classifier(scan, *every);
    if (const auto weekday = weekday_at(scan, p)) {
      return Match{weekday->second, std::nullopt, std::nullopt};
    }
    if (const auto unit = literal_in(scan, p, kUnits)) {
      return Match{unit->second, std::nullopt, std::nullopt};
    }
    return std::nullopt;
  }
  if (const auto end = lunar_date(context, pos)) return Match{*end, std::nullopt, std::nullopt};
  // A year word before a day the parser does not date (明年春节,
  // 今年的中秋节, 明年农历八月十五) names that day, not the year.
  if (const auto year = literal_in(scan, pos, kYearPeriods)) {
    std::size_t p = year->second;
    // The 的 between year word and festival is optional, so 明年春节 and 明年的春节 both match.
    if (const auto de = scan.literal(p, "的")) p = *de;
    if (const auto festival = literal_in(scan, p, kFestivals)) {
      return Match{festival->second, std::nullopt, std::nullopt};
    }
    if (const auto end = lunar_date(context, p)) return Match{*end, std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

// The characters a Chinese rule can begin with, besides digits and numerals:
// the first characters of the tables' words and of the words the rules test
// directly. Built once, on first use.
template <class V, std::size_t N>
void add_first_characters(std::vector<std::string_view>& out, const NameTable<V, N>& table) {
  // Three bytes are one character here, because the words in these tables begin with Chinese
  // characters of that length in UTF-8.
  for (const auto& [value, text] : table) out.push_back(text.substr(0, 3));
}

const std::vector<std::string_view>& first_characters() {
  static const std::vector<std::string_view> characters = [] {
    // These start the words that rules test directly, such as 现在, 从 or 最后. A new word or table
    // that can open a match must be added here, or may_start() turns its positions away before a
    // rule sees them.
    std::vector<std::string_view> out = {"现", "現", "从", "從", "第", "最", "每", "半"};
    add_first_characters(out, kDays);
    add_first_characters(out, kWeekShifts);
    add_first_characters(out, kWeekWords);
    add_first_characters(out, kMonthPeriods);
    add_first_characters(out, kQuarterPeriods);
    add_first_characters(out, kYearPeriods);
    add_first_characters(out, kParts);
    add_first_characters(out, kLunar);
    // Sorting is required by the binary search in may_start(); removing duplicates only makes the
    // list shorter.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return characters;
}

bool may_start(const Scan& scan, std::size_t pos) {
  // Digits and numerals can begin a date, a clock time or a count, and they are not in the
  // character list.
  if (scan.digit_at(pos) != 0 || scan.numeral_at(pos)) return true;
  if (pos + 3 > scan.size()) return false;
  const auto& characters = first_characters();
  return std::binary_search(characters.begin(), characters.end(), scan.text().substr(pos, 3));
}

std::optional<Match> single(const Context& context, std::size_t pos) {
  // The rules all read from the same position and compete by length. For 3日后 the date rule stops
  // after 3日, while offset() reads to the end and wins.
  std::optional<Match> best = now(context, pos);
  best = longer(best, no_single_day(context, pos));
  best = longer(best, offset(context, pos));
  best = longer(best, day_and_clock(context, pos));
  best = longer(best, clock_only(context, pos));
  return best;
}

// 从周一到周五, 周一至周五; `here` is the single reading at `pos`.
std::optional<Match> range(const Context& context, std::size_t pos,
                           const std::optional<Match>& here) {
  const Scan& scan = context.scan;
  std::size_t p = pos;
  bool from = false;
  for (std::string_view word : {"从", "從"}) {
    if (const auto end = scan.literal(pos, word)) {
      from = true;
      p = scan.blanks(*end);
    }
  }
  // Without 从 the start is the reading already made at `pos`, so the rules need not run twice.
  const auto start = from ? single(context, p) : here;
  // A range needs a point at both ends; a start that was consumed without one cannot open it.
  if (!start || !start->point) return std::nullopt;
  const std::size_t q = scan.blanks(start->end);
  auto link = scan.literal(q, "至");
  // 到 links a range only after 从, whereas 至 does so in either case. 周一到周五 without 从 therefore
  // gives two separate matches.
  if (!link && from) link = scan.literal(q, "到");
  if (!link) return std::nullopt;
  const auto end = single(context, scan.blanks(*link));
  if (!end || !end->point) return std::nullopt;
  return Match{end->end, start->point, end->point};
}

}  // namespace chinese
}  // namespace

std::optional<Match> match_chinese(const Context& context, std::size_t pos) {
  // A cheap test on the first character, which spares most ordinary text the attempts of all the
  // rules.
  if (!chinese::may_start(context.scan, pos)) return std::nullopt;
  const auto here = chinese::single(context, pos);
  // The single reading is handed to range() and is also what remains when no range is found.
  return longer(chinese::range(context, pos, here), here);
}

}  // namespace tessaron::temporal::rules
