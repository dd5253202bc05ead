// Clock times and checked calendar arithmetic of the natural time parser.

#include <limits>

#include "temporal/parser_rules.h"

namespace tessaron::temporal::rules {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::year_month_day;

constexpr std::int64_t kMinYear = 1;
constexpr std::int64_t kMaxYear = 9999;
// More days, months or seconds than the calendar spans (with room to spare)
// never give a date inside it.
constexpr std::int64_t kMaxDaySpan = 4'000'000;
// The years 1 to 9999 span just under 120,000 months.
constexpr std::int64_t kMaxMonthSpan = 130'000;
constexpr std::int64_t kMaxSecondSpan = kMaxDaySpan * 86'400;

bool in_calendar(local_days day) {
  const auto y = static_cast<int>(year_month_day{day}.year());
  return y >= kMinYear && y <= kMaxYear;
}

// The month must be 1 to 12 and the year must fit an int; the callers check both first.
unsigned days_in_month(std::int64_t year, unsigned month) {
  using namespace std::chrono;
  return static_cast<unsigned>(year_month_day_last{std::chrono::year{static_cast<int>(year)},
                                                   month_day_last{std::chrono::month{month}}}
                                   .day());
}

}  // namespace

// A clock with its meridiem set is left as it is. Otherwise the part of the day moves a
// twelve-hour reading: three in the afternoon becomes 15, twelve in the evening becomes 24, and 0
// or 13 and above stay.
Clock in_part(Clock clock, DayPart part) {
  if (clock.meridiem) return clock;
  switch (part) {
    case DayPart::kAfternoon:
    case DayPart::kEvening:
      // Twelve in the evening is the midnight that ends the day.
      if (clock.hour >= 1 && clock.hour <= 12) clock.hour += 12;
      break;
    // Around noon only 1 to 5 lie after twelve, so 1 becomes 13 while 11 and 12 keep their value.
    case DayPart::kNoon:
      if (clock.hour >= 1 && clock.hour <= 5) clock.hour += 12;
      break;
    case DayPart::kMorning:
    case DayPart::kNone:
      break;
  }
  return clock;
}

// Hour 24 is allowed and lands on 0:00 of the following day. The result is not checked against the
// calendar here.
Point at_clock(local_days day, const Clock& clock) {
  return {LocalDateTime{day.time_since_epoch()} + hours{clock.hour} + minutes{clock.minute} +
              seconds{clock.second},
          clock.grain};
}

std::optional<Point> next_clock(const Context& context, const Clock& clock) {
  Point today = at_clock(context.reference_day, clock);
  // Strictly later: a clock time equal to the reference already means tomorrow. At 10:00, a clock
  // of 3:00 gives 3:00 of the next day.
  if (today.at > context.reference) return today;
  const auto tomorrow = add_days(context.reference_day, 1);
  if (!tomorrow) return std::nullopt;
  return at_clock(*tomorrow, clock);
}

Point at_day(local_days day, Grain grain) { return {LocalDateTime{day.time_since_epoch()}, grain}; }

Grain grain_of(Unit unit) {
  switch (unit) {
    case Unit::kSecond:
      return Grain::kSecond;
    case Unit::kMinute:
      return Grain::kMinute;
    case Unit::kHour:
      return Grain::kHour;
    case Unit::kDay:
      return Grain::kDay;
    case Unit::kWeek:
      return Grain::kWeek;
    case Unit::kMonth:
      return Grain::kMonth;
    case Unit::kQuarter:
      return Grain::kQuarter;
    case Unit::kYear:
      break;
  }
  return Grain::kYear;
}

std::optional<local_days> make_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The ranges are tested on the 64-bit values, before the casts below could narrow them, and the
  // month before days_in_month() uses it.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) {
    return std::nullopt;
  }
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  return local_days{std::chrono::year{static_cast<int>(year)} /
                    std::chrono::month{static_cast<unsigned>(month)} /
                    std::chrono::day{static_cast<unsigned>(day)}};
}

std::optional<local_days> add_days(local_days day, std::int64_t count) {
  // Bounding the count first keeps the addition from overflowing; the calendar check afterwards
  // decides on the result.
  if (count > kMaxDaySpan || count < -kMaxDaySpan) return std::nullopt;
  const local_days out = day + days{count};
  if (!in_calendar(out)) return std::nullopt;
  return out;
}

std::optional<local_days> add_months(local_days day, std::int64_t count) {
  if (count > kMaxMonthSpan || count < -kMaxMonthSpan) return std::nullopt;
  const year_month_day ymd{day};
  const std::int64_t index = static_cast<int>(ymd.year()) * std::int64_t{12} +
                             (static_cast<unsigned>(ymd.month()) - 1) + count;
  // Floor division for negative indexes too: index -1 gives (-1 - 11) / 12 = -1, and the month
  // becomes -1 + 12 + 1 = 12.
  const std::int64_t y = index >= 0 ? index / 12 : (index - 11) / 12;
  const auto m = static_cast<unsigned>(index - y * 12 + 1);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  // The day is cut to the length of the target month: January 31 plus one month is the last day of
  // February.
  const unsigned d = std::min(static_cast<unsigned>(ymd.day()), days_in_month(y, m));
  return make_date(y, m, d);
}

std::optional<LocalDateTime> add_units(LocalDateTime at, std::int64_t count, Unit unit) {
  // Days and longer units move only the date and put the time of day back unchanged, while
  // seconds, minutes and hours are added to the instant as a fixed number of seconds.
  const auto day = floor<days>(at);
  const auto time_of_day = at - day;
  std::int64_t per_unit = 0;
  switch (unit) {
    case Unit::kSecond:
      per_unit = 1;
      break;
    case Unit::kMinute:
      per_unit = 60;
      break;
    case Unit::kHour:
      per_unit = 3600;
      break;
    case Unit::kDay:
    case Unit::kWeek: {
      // Checked here as well as in add_days(), because the multiplication by 7 happens before that
      // call.
      if (count > kMaxDaySpan || count < -kMaxDaySpan) return std::nullopt;
      const auto out = add_days(day, unit == Unit::kWeek ? count * 7 : count);
      if (!out) return std::nullopt;
      return LocalDateTime{out->time_since_epoch()} + time_of_day;
    }
    case Unit::kMonth:
    case Unit::kQuarter:
    case Unit::kYear: {
      if (count > kMaxMonthSpan || count < -kMaxMonthSpan) return std::nullopt;
      // Quarters and years are counted in months, so they share the day cut of add_months():
      // February 29 plus one year is February 28.
      const std::int64_t months =
          unit == Unit::kMonth ? count : (unit == Unit::kQuarter ? count * 3 : count * 12);
      const auto out = add_months(day, months);
      if (!out) return std::nullopt;
      return LocalDateTime{out->time_since_epoch()} + time_of_day;
    }
  }
  // Only the fixed-length units get here, so `per_unit` is not 0. Dividing the limit instead of
  // multiplying the count avoids an overflow in the test itself.
  if (count > kMaxSecondSpan / per_unit || count < -kMaxSecondSpan / per_unit) return std::nullopt;
  const LocalDateTime out = at + seconds{count * per_unit};
  if (!in_calendar(floor<days>(out))) return std::nullopt;
  return out;
}

// Weeks start on Monday: a Thursday, ISO weekday 4, goes back 3 days and a Sunday 6.
local_days monday_of(local_days day) { return day - days{iso_weekday(day) - 1}; }

unsigned iso_weekday(local_days day) { return std::chrono::weekday{day}.iso_encoding(); }

std::optional<local_days> next_month_day(local_days from, unsigned month, unsigned day) {
  // 2000 is a leap year, so February 29 passes this test and the loop looks for a year that has
  // it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(2000, month)) return std::nullopt;
  const auto first_year = static_cast<int>(year_month_day{from}.year());
  // February 29 comes back within eight years (2096 to 2104).
  for (std::int64_t y = first_year; y <= first_year + 8; ++y) {
    const auto date = make_date(y, month, day);
    // The starting day itself counts as a match.
    if (date && *date >= from) return date;
  }
  return std::nullopt;
}

std::optional<local_days> next_day_of_month(local_days from, unsigned day) {
  if (day < 1 || day > 31) return std::nullopt;
  const year_month_day ymd{from};
  for (std::int64_t shift = 0; shift <= 12; ++shift) {
    // Shifts from the first of the month, which exists in every month, so add_months() has no day
    // to cut. Asked for day 31 from April 10, April yields no date and the answer is May 31.
    const auto first = add_months(local_days{ymd.year() / ymd.month() / 1}, shift);
    if (!first) return std::nullopt;
    const year_month_day month{*first};
    const auto date =
        make_date(static_cast<int>(month.year()), static_cast<unsigned>(month.month()), day);
    if (date && *date >= from) return date;
  }
  return std::nullopt;
}

std::optional<local_days> next_weekday(local_days from, unsigned weekday) {
  // Gives 0 to 6 days ahead, so the same weekday means `from` itself. From Wednesday (3) to Friday
  // (5) it is (5 + 7 - 3) % 7 = 2; the added 7 keeps the unsigned difference from wrapping.
  return add_days(from, (weekday + 7 - iso_weekday(from)) % 7);
}

std::optional<local_days> previous_weekday(local_days from, unsigned weekday) {
  // Gives 1 to 7 days back, so `from` is excluded. From a Wednesday to the Wednesday before it is
  // (3 + 6 - 3) % 7 + 1 = 7.
  return add_days(from, -static_cast<std::int64_t>((iso_weekday(from) + 6 - weekday) % 7 + 1));
}

std::optional<local_days> weekday_of_week(local_days from, unsigned weekday,
                                          std::int64_t week_shift) {
  // Counts from the Monday of the week of `from`, so with shift 0 the result may lie before
  // `from`. `weekday` must be 1 to 7, since 0 would wrap in the subtraction below.
  const auto monday = add_days(monday_of(from), week_shift * 7);
  if (!monday) return std::nullopt;
  return add_days(*monday, weekday - 1);
}

std::optional<local_days> period_start(local_days from, Unit unit, std::int64_t shift) {
  const year_month_day ymd{from};
  const auto month = static_cast<unsigned>(ymd.month());
  const int year = static_cast<int>(ymd.year());
  // Starts from the first day of the unshifted period, so adding months keeps day 1.
  const auto shifted = [&](unsigned first_month, std::int64_t months) -> std::optional<local_days> {
    const auto first = make_date(year, first_month, 1);
    if (!first) return std::nullopt;
    return add_months(*first, months);
  };
  switch (unit) {
    case Unit::kWeek:
      return add_days(monday_of(from), shift * 7);
    case Unit::kMonth:
      return shifted(month, shift);
    case Unit::kQuarter:
      // Rounds the month down to the start of its quarter: for August, (8 - 1) / 3 * 3 + 1 = 7,
      // July.
      return shifted((month - 1) / 3 * 3 + 1, shift * 3);
    case Unit::kYear:
      return shifted(1, shift * 12);
    case Unit::kSecond:
    case Unit::kMinute:
    case Unit::kHour:
    case Unit::kDay:
      break;
  }
  return std::nullopt;
}

}  // namespace tessaron::temporal::rules
