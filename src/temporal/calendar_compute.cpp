/*
 * Resolves a Chinese expression for the n-th or last weekday of a month to one calendar date. A
 * single pattern splits the text into three pieces: the period becomes a month offset, the ordinal
 * a number with -1 for the last, and the weekday a number with 0 for Sunday. The reference's month
 * is then shifted by the offset and the day is picked inside that month. A step that cannot give a
 * value ends the attempt with none, so a resolution is built only once a real date exists. The
 * pattern is the one piece of shared state.
 */
#include "temporal/calendar_compute.h"

#include <re2/re2.h>

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "temporal/name_table.h"

namespace tessaron::temporal {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::floor;
using std::chrono::local_days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::weekday;
using std::chrono::year;
using std::chrono::year_month_day;
using std::chrono::year_month_day_last;

// Group 1 the period, group 2 the ordinal, group 3 the weekday character.
// Digits are any Unicode decimal digit (\p{Nd}), not only ASCII ones.
const re2::RE2& calendar_compute_regex() {
  // In "三个月后的第一个周日" the groups are "三个月后", "一" and "日"; in "最后一个星期五" the period is empty and the
  // ordinal is "最后一". The closing .* lets further text follow the weekday.
  static const re2::RE2 regex(
      "^(?:(去年|明年|今年|上个月|上個月|下个月|下個月|这个月|這個月|本月|"
      "(?:[一二三四五六七八九十两兩\\p{Nd}]+)(?:个|個)?(?:年|月)[前后後])的?)?"
      "(?:第)?([一二三四五六七八九十两兩\\p{Nd}]+|最后一?|最後一?)(?:个|個)?"
      "(?:星期|周|週)([一二三四五六日天]).*$");
  return regex;
}

// A month has at most 31 days, so a sixth weekday cannot exist.
constexpr std::uint32_t kMaxOrdinal = 5;
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

// The characters of a UTF-8 text as byte spans; a byte that starts no
// well-formed sequence is a character of its own (and never a numeral).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // The lead byte alone gives the expected length. C0, C1 and stray continuation bytes reach no
    // branch and keep length 1.
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else if (lead >= 0xE0) {
      // This branch also receives F5 to FF, which start no sequence and so count as one byte.
      length = lead <= 0xEF ? 3 : 1;
    } else if (lead >= 0xC2) {
      length = 2;
    }
    // A sequence cut off by the end of the text falls back to one byte, which keeps substr and the
    // loop below inside the text.
    if (i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k) {
      // Continuation bytes have the form 10xxxxxx. One mismatch reduces the character to its lead
      // byte, and the next round starts at the byte after it.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// Gives 0 to 10 for one whole character. Digits, ASCII or fullwidth, are not in the table and give
// none.
std::optional<std::uint32_t> numeral_value(std::string_view character) {
  static constexpr NameTable<std::uint32_t, 13> kNumerals{{
      {0, "零"},
      {1, "一"},
      {2, "二"},
      {2, "两"},
      {2, "兩"},
      {3, "三"},
      {4, "四"},
      {5, "五"},
      {6, "六"},
      {7, "七"},
      {8, "八"},
      {9, "九"},
      {10, "十"},
  }};
  return value_of(kNumerals, character);
}

// True for empty text as well, so parse_chinese_number() has to test for emptiness inside its
// digit branch.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The reference's month moved by `offset` months, with the year carried by
// floor division. None when the year leaves 1..9999.
std::optional<std::pair<int, unsigned>> shift_month(const year_month_day& reference,
                                                    std::int64_t offset) {
  // Counts months from January of year 0, so a shift is a plain addition. March 2026 moved by -3
  // is 2026 * 12 + 2 - 3 = 24311, which divides into year 2025 and month index 11, December. The
  // caller keeps the offset within 32 bits, so the sum cannot overflow.
  const std::int64_t index = static_cast<std::int64_t>(static_cast<int>(reference.year())) * 12 +
                             (static_cast<unsigned>(reference.month()) - 1) + offset;
  std::int64_t target_year = index / 12;
  std::int64_t month_index = index % 12;
  // Integer division truncates toward zero, so a negative index leaves a negative remainder. Index
  // -1 gives year 0 and remainder -1, corrected to month index 11 of year -1, which the range
  // check then rejects.
  if (month_index < 0) {
    month_index += 12;
    target_year -= 1;
  }
  if (target_year < kMinYear || target_year > kMaxYear) return std::nullopt;
  return std::pair{static_cast<int>(target_year), static_cast<unsigned>(month_index + 1)};
}

}  // namespace

std::optional<std::uint32_t> parse_chinese_number(std::string_view text) {
  if (all_ascii_digits(text)) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit: the value before the step fits 32 bits, so ten times it plus
      // nine still fits the 64-bit accumulator.
      if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  }
  if (text == "十") return 10;

  const std::vector<std::string_view> chars = characters(text);
  const auto is_ten = [&](std::size_t i) { return chars[i] == "十"; };
  // The place of 十 decides the form: in front it stands for ten itself ("十五" is 10 + 5), in second
  // place it multiplies what precedes it ("三十" is 10 * 3, "二十三" is 10 * 2 + 3).
  if (chars.size() == 2 && is_ten(0)) {
    const auto units = numeral_value(chars[1]);
    if (!units) return std::nullopt;
    return 10 + *units;
  }
  if (chars.size() == 2 && is_ten(1)) {
    const auto tens = numeral_value(chars[0]);
    if (!tens) return std::nullopt;
    return 10 * *tens;
  }
  if (chars.size() == 3 && is_ten(1)) {
    const auto tens = numeral_value(chars[0]);
    const auto units = numeral_value(chars[2]);
    if (!tens || !units) return std::nullopt;
    return 10 * *tens + *units;
  }
  // Empty text has already returned above, so front() has a character to read.
  return numeral_value(chars.front());
}

std::optional<std::int64_t> parse_month_offset(std::string_view period) {
  if (period == "本月" || period == "这个月" || period == "這個月") return 0;
  if (period == "上个月" || period == "上個月") return -1;
  if (period == "下个月" || period == "下個月") return 1;

  // The order of the replacements matters. 個 becomes 个 first so that one "个月" covers both scripts,
  // and "个月" goes before "月" because a leftover 个 would spoil the number: "十二个" has three
  // characters without 十 in the middle and would count as 10. As written, "十二個月後" shrinks to "十二后"
  // and gives 12.
  std::string rest(period);
  rest = base::replace_all(std::move(rest), "個", "个");
  rest = base::replace_all(std::move(rest), "後", "后");
  rest = base::replace_all(std::move(rest), "个月", "");
  rest = base::replace_all(std::move(rest), "月", "");
  // The view points into `rest`, so `rest` must stay unchanged from here on.
  std::string_view view = rest;
  std::int64_t sign = 0;
  if (view.ends_with("前")) {
    sign = -1;
    view.remove_suffix(std::string_view("前").size());
  } else if (view.ends_with("后")) {
    sign = 1;
    view.remove_suffix(std::string_view("后").size());
  } else {
    return std::nullopt;
  }
  const auto number = parse_chinese_number(view);
  if (!number) return std::nullopt;
  // The number is at most 4294967295, so the signed product fits 64 bits. It can still exceed 32
  // bits, which the caller checks.
  return sign * static_cast<std::int64_t>(*number);
}

// The numbers follow the encoding that std::chrono::weekday takes in its constructor, so
// nth_weekday_of_month() can use them directly. The ISO numbering of the parser rules needs Sunday
// turned into 7.
std::optional<std::uint32_t> parse_weekday(std::string_view text) {
  static constexpr NameTable<std::uint32_t, 8> kWeekdays{{
      {0, "日"},
      {0, "天"},
      {1, "一"},
      {2, "二"},
      {3, "三"},
      {4, "四"},
      {5, "五"},
      {6, "六"},
  }};
  return value_of(kWeekdays, text);
}

std::optional<year_month_day> nth_weekday_of_month(int year_number, unsigned month_number,
                                                   unsigned weekday_number, std::int64_t ordinal) {
  // Checked before the chrono values are built, because a month outside 1 to 12 has no last day to
  // ask for.
  if (month_number < 1 || month_number > 12 || weekday_number > 6) return std::nullopt;
  const year y{year_number};
  const month m{month_number};
  const weekday wanted{weekday_number};
  if (!y.ok()) return std::nullopt;
  const unsigned last_day =
      static_cast<unsigned>(year_month_day_last{y / m / std::chrono::last}.day());

  if (ordinal >= 1) {
    const weekday first_weekday{sys_days{y / m / day{1}}};
    // weekday subtraction is already taken modulo 7.
    // A sixth weekday lies past day 36; stopping early also keeps the sum
    // below from overflowing.
    if (ordinal > 5) return std::nullopt;
    // Steps from the weekday of day 1 to the first wanted one, then on by whole weeks. March 2026
    // begins on a Sunday, so its first Monday is 1 + 1 = 2 and its second is 2 + 7 = 9.
    const std::int64_t first = 1 + (wanted - first_weekday).count();
    const std::int64_t target = first + 7 * (ordinal - 1);
    // A fifth weekday may be missing: in March 2026 the fifth Tuesday is 3 + 28 = 31, but the
    // fifth Wednesday would be 4 + 28 = 32.
    if (target > last_day) return std::nullopt;
    return year_month_day{y, m, day{static_cast<unsigned>(target)}};
  }
  if (ordinal == -1) {
    const weekday last_weekday{sys_days{y / m / day{last_day}}};
    // Days to go back from the month's end, 0 to 6. March 2026 ends on a Tuesday, so for the last
    // Friday (2 - 5) modulo 7 is 4 and the day is 31 - 4 = 27.
    const auto back = static_cast<unsigned>((last_weekday - wanted).count());
    return year_month_day{y, m, day{last_day - back}};
  }
  return std::nullopt;
}

std::optional<TemporalResolution> try_resolve_calendar_compute(std::string_view normalized_text,
                                                               const OffsetDateTime& reference,
                                                               std::string_view timezone,
                                                               TemporalLanguage language) {
  // These pieces point into `normalized_text` instead of copying it.
  re2::StringPiece period;
  re2::StringPiece ordinal_text;
  re2::StringPiece weekday_text;
  if (!re2::RE2::PartialMatch(re2::StringPiece(normalized_text.data(), normalized_text.size()),
                              calendar_compute_regex(), &period, &ordinal_text, &weekday_text)) {
    return std::nullopt;
  }

  // Without a period the offset stays 0 and the reference's own month is used.
  std::int64_t month_offset = 0;
  if (!period.empty()) {
    const std::string_view period_view(period.data(), period.size());
    // The pattern lets year periods through, and parse_month_offset() reads months only, so they
    // are turned away before it.
    if (period_view.find("年") != std::string_view::npos) return std::nullopt;
    const auto parsed = parse_month_offset(period_view);
    if (!parsed) return std::nullopt;
    month_offset = *parsed;
  }
  // The metadata stores the offset in 32 bits, and shift_month() relies on this bound for its sum.
  if (month_offset < std::numeric_limits<std::int32_t>::min() ||
      month_offset > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }

  const std::string_view ordinal_view(ordinal_text.data(), ordinal_text.size());
  std::int32_t ordinal = -1;
  if (!starts_with_any(ordinal_view, {"最后", "最後"})) {
    const auto parsed = parse_chinese_number(ordinal_view);
    // Checked on the unsigned value: a huge ordinal must not wrap to a
    // negative one such as -1, "the last".
    if (!parsed || *parsed > kMaxOrdinal) return std::nullopt;
    ordinal = static_cast<std::int32_t>(*parsed);
  }

  const auto weekday_number =
      parse_weekday(std::string_view(weekday_text.data(), weekday_text.size()));
  if (!weekday_number) return std::nullopt;

  // Drops the clock time, in the reference's local time, so the month is the one on the
  // reference's own wall calendar.
  const year_month_day reference_date{floor<days>(reference.local)};
  const auto target_month = shift_month(reference_date, month_offset);
  if (!target_month) return std::nullopt;
  const auto date =
      nth_weekday_of_month(target_month->first, target_month->second, *weekday_number, ordinal);
  if (!date) return std::nullopt;

  TemporalResolution resolution = empty_resolution(language, normalized_text, reference, timezone);
  const LocalDateTime target{local_days{*date}};
  resolution.matched = true;
  resolution.kind = TemporalKind::kDate;
  resolution.scope = TemporalScope::kCalendarCompute;
  resolution.target_date = format_date(target);
  resolution.target_weekday = format_weekday(target);
  // Anchored at both ends, the expression matched the whole text.
  resolution.matched_expression = std::string(normalized_text);
  // The metadata keeps the inputs of the computation, with ordinal -1 for the last weekday and 0
  // for Sunday.
  resolution.calendar_compute_metadata = CalendarComputeMetadata{
      .month_offset = static_cast<std::int32_t>(month_offset),
      .ordinal = ordinal,
      .weekday = *weekday_number,
  };
  return resolution;
}

}  // namespace tessaron::temporal
