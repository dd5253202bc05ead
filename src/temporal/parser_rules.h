#pragma once

// The pieces shared by the English and the Chinese rules of the natural
// time parser: the reading context, what a rule found, clock times and parts
// of the day, and checked calendar arithmetic. Every date produced here lies
// in the years 1 to 9999; anything that would leave that range gives none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "temporal/name_table.h"
#include "temporal/parser_text.h"
#include "temporal/time_parser.h"

namespace tessaron::temporal::rules {

using std::chrono::local_days;

// The text being read and the reference in its own wall-clock time.
struct Context {
  Scan scan;
  LocalDateTime reference;
  local_days reference_day;
};

// A point found in the text: a wall-clock date-time and its grain.
struct Point {
  LocalDateTime at;
  Grain grain = Grain::kNone;
};

// A rule's match of the bytes [start, end). `point` none: a form that names
// no time (an impossible date, an ordinal weekday of a month, a recurrence,
// a result outside the calendar); the bytes are consumed so that no shorter
// reading of them is tried. `until` set: an interval from `point` to it.
struct Match {
  std::size_t end = 0;
  std::optional<Point> point;
  std::optional<Point> until;
};

// A date a rule read, before any clock time is joined to it.
struct DayMatch {
  std::size_t end = 0;
  bool valid = true;  // false: recognised, but names no day
  local_days day{};
  Grain grain = Grain::kDay;  // kWeek, kMonth, ... for periods
  bool takes_clock = true;    // false for periods
  enum class Part { kNone, kMorning, kNoon, kAfternoon, kEvening } part = Part::kNone;
};
using DayPart = DayMatch::Part;

// A clock time as written.
struct Clock {
  int hour = 0;
  int minute = 0;
  int second = 0;
  Grain grain = Grain::kHour;
  bool meridiem = false;  // am/pm, noon or midnight fixed the half of the day
};

// The hour of `clock` read in `part`: afternoon and evening add 12 to 1..11,
// noon to 1..5; twelve in the evening is the midnight that ends the day
// (hour 24); morning and no part keep it.
Clock in_part(Clock clock, DayPart part);

// `clock` on `day`.
Point at_clock(local_days day, const Clock& clock);

// `clock` without a day: today when later than the reference, else
// tomorrow. None past the last day of the calendar.
std::optional<Point> next_clock(const Context& context, const Clock& clock);

// A whole day (or a period's first day) as a point.
Point at_day(local_days day, Grain grain);

// The units of offsets and periods.
enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };
Grain grain_of(Unit unit);

// Checked calendar arithmetic within the years 1..9999.
std::optional<local_days> make_date(std::int64_t year, std::int64_t month, std::int64_t day);
std::optional<local_days> add_days(local_days day, std::int64_t count);
// Months by the calendar, the day clamped to the target month's end.
std::optional<local_days> add_months(local_days day, std::int64_t count);
// `at` plus `count` units (negative counts go back); none on overflow or
// outside the calendar.
std::optional<LocalDateTime> add_units(LocalDateTime at, std::int64_t count, Unit unit);

// The Monday of the ISO week holding `day`.
local_days monday_of(local_days day);
// Weekdays are ISO numbers: 1 Monday ... 7 Sunday.
unsigned iso_weekday(local_days day);

// The first date with `month` and `day` on or after `from`; none when no
// year has it (February 30) or it lies past the calendar.
std::optional<local_days> next_month_day(local_days from, unsigned month, unsigned day);
// The first date with day of month `day` on or after `from`.
std::optional<local_days> next_day_of_month(local_days from, unsigned day);
// The nearest `weekday` on or after `from` (`from` itself included).
std::optional<local_days> next_weekday(local_days from, unsigned weekday);
// The nearest `weekday` before `from` (`from` itself excluded).
std::optional<local_days> previous_weekday(local_days from, unsigned weekday);
// `weekday` of the ISO week `week_shift` weeks from the one holding `from`.
std::optional<local_days> weekday_of_week(local_days from, unsigned weekday,
                                          std::int64_t week_shift);
// The first day of the period of `unit` (week, month, quarter or year) that
// lies `shift` periods from the one holding `from`.
std::optional<local_days> period_start(local_days from, Unit unit, std::int64_t shift);

// A clock time read and where it ends.
struct ClockMatch {
  Clock clock;
  std::size_t end = 0;
};

// Forms written in digits alike in both languages: H:MM and H:MM:SS (ASCII
// or fullwidth colon), and the dates 2025-03-15, 2025/3/15, 3/15 (month
// first) and 3/15/2026.
std::optional<ClockMatch> colon_clock(const Context& context, std::size_t pos);
std::optional<DayMatch> numeric_date(const Context& context, std::size_t pos);

// A date with a year, or without one (the first such date on or after the
// reference date); an impossible one is recognised but not valid.
DayMatch calendar_date(const Context& context, std::size_t end, std::optional<std::uint64_t> year,
                       std::uint64_t month, std::uint64_t day);

// The longer of two matches (the first when equally long).
std::optional<Match> longer(std::optional<Match> a, std::optional<Match> b);

// True when every entry of a word table has its word: an entry left out of
// a table's initializer would be an empty word, found everywhere.
template <class V, std::size_t N>
constexpr bool all_named(const NameTable<V, N>& table) {
  for (const auto& entry : table) {
    if (entry.second.empty()) return false;
  }
  return true;
}

// The rules of each language: the longest match starting at byte `pos`, if
// any. English is read case-insensitively in whole words; Chinese in both
// character sets.
std::optional<Match> match_english(const Context& context, std::size_t pos);
std::optional<Match> match_chinese(const Context& context, std::size_t pos);

}  // namespace tessaron::temporal::rules
