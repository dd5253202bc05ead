/*
 * Turns a POSIX TZ string such as EST5EDT,M3.2.0,M11.1.0 into a rule and finds the UTC offset that
 * rule gives at an instant. parse_posix_tz drives a Reader from left to right through the standard
 * name and offset, then the optional daylight part with its two change days. For a rule with
 * daylight time, offset_at places both days in the year of the instant through day_in_year and
 * compares in UTC. Stored offsets count east of UTC, opposite to the written sign.
 */
#include "temporal/posix_tz.h"

#include <cctype>

#include "temporal/calendar_compute.h"

namespace tessaron::temporal {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::local_days;
using std::chrono::local_seconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// A cursor that moves forward as parts are accepted. A method that fails may already have moved it
// and does not put it back, so the whole parse must be given up after a failure, as parse_posix_tz
// does.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peek_digit() const {
    return pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]));
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // "EST" (three or more letters) or "<+0545>" (three or more of
  // letters, digits, '+' and '-', in angle brackets).
  bool name() {
    std::size_t count = 0;
    if (take('<')) {
      while (pos_ < text_.size() && text_[pos_] != '>') {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (!std::isalnum(c) && c != '+' && c != '-') return false;
        ++pos_;
        ++count;
      }
      return take('>') && count >= 3;
    }
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
      ++count;
    }
    return count >= 3;
  }

  std::optional<int> number(int max_digits, int max_value) {
    int value = 0;
    int digits = 0;
    while (digits < max_digits && peek_digit()) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    if (digits == 0 || value > max_value) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]] with hours up to `max_hours`.
  std::optional<seconds> duration(int max_hours) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    const auto h = number(3, max_hours);
    if (!h) return std::nullopt;
    seconds total = hours{*h};
    if (take(':')) {
      const auto m = number(2, 59);
      if (!m) return std::nullopt;
      total += minutes{*m};
      if (take(':')) {
        const auto s = number(2, 59);
        if (!s) return std::nullopt;
        total += seconds{*s};
      }
    }
    // The sign covers the minutes and seconds too: -3:30 is minus 210 minutes.
    return sign * total;
  }

  std::optional<PosixTzDay> day() {
    PosixTzDay out;
    if (take('J')) {
      const auto n = number(3, 365);
      if (!n || *n < 1) return std::nullopt;
      out.form = PosixTzDay::Form::kJulianNoLeap;
      out.day = *n;
    } else if (take('M')) {
      const auto m = number(2, 12);
      if (!m || *m < 1 || !take('.')) return std::nullopt;
      const auto w = number(1, 5);
      if (!w || *w < 1 || !take('.')) return std::nullopt;
      const auto d = number(1, 6);
      if (!d) return std::nullopt;
      out.form = PosixTzDay::Form::kMonthWeekDay;
      out.month = *m;
      out.week = *w;
      out.weekday = *d;
    } else {
      const auto n = number(3, 365);
      if (!n) return std::nullopt;
      out.form = PosixTzDay::Form::kZeroBased;
      out.day = *n;
    }
    if (take('/')) {
      // The time is signed and may exceed a day: a negative one falls before midnight of the named
      // day, and 167 hours is one short of a week.
      const auto time = duration(167);
      if (!time) return std::nullopt;
      out.time = *time;
    }
    return out;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<local_days> day_in_year(const PosixTzDay& rule, int year) {
  using namespace std::chrono;
  const local_days january_first{std::chrono::year{year} / January / 1};
  switch (rule.form) {
    case PosixTzDay::Form::kJulianNoLeap: {
      // This form never counts February 29, so J60 is March 1 in every year: 59 days after January
      // 1, or 60 in a leap year.
      const bool after_february = std::chrono::year{year}.is_leap() && rule.day >= 60;
      return january_first + days{rule.day - 1 + (after_february ? 1 : 0)};
    }
    case PosixTzDay::Form::kZeroBased:
      return january_first + days{rule.day};
    case PosixTzDay::Form::kMonthWeekDay:
      break;
  }
  // Week 5 means the last such weekday, even in a month with four of them, so it is passed as -1.
  const auto date =
      nth_weekday_of_month(year, static_cast<unsigned>(rule.month),
                           static_cast<unsigned>(rule.weekday), rule.week == 5 ? -1 : rule.week);
  if (!date) return std::nullopt;
  return local_days{*date};
}

// The offset in force at the UTC instant `utc`, or none when the rule names
// no day in that year.
std::optional<seconds> offset_at(const PosixTzRule& rule, sys_seconds utc) {
  const seconds daylight = *rule.daylight_offset;
  // The year is taken from local standard time because the UTC year can differ near New Year:
  // 02:00 UTC on January 1 is still December 31 at UTC-5.
  const auto local_standard = local_seconds{utc.time_since_epoch() + rule.standard_offset};
  const int year = static_cast<int>(
      std::chrono::year_month_day{std::chrono::floor<days>(local_standard)}.year());
  const auto start_day = day_in_year(rule.start, year);
  const auto end_day = day_in_year(rule.end, year);
  if (!start_day || !end_day) return std::nullopt;
  // The start is written in standard time, the end in daylight time.
  const sys_seconds start{(*start_day + rule.start.time).time_since_epoch() - rule.standard_offset};
  // With offsets of -5 and -4 hours, a start at 02:00 is 07:00 UTC and an end at 02:00 is 06:00
  // UTC.
  const sys_seconds end{(*end_day + rule.end.time).time_since_epoch() - daylight};
  // When the end comes first in the year, as in southern zones, daylight time runs across New
  // Year, so it is everything outside [end, start).
  const bool in_daylight = start < end ? (start <= utc && utc < end) : !(end <= utc && utc < start);
  return in_daylight ? daylight : rule.standard_offset;
}

}  // namespace

std::optional<PosixTzRule> parse_posix_tz(std::string_view text) {
  Reader reader(text);
  PosixTzRule rule;
  if (!reader.name()) return std::nullopt;
  const auto standard = reader.duration(24);
  if (!standard) return std::nullopt;
  // POSIX counts hours west of UTC.
  rule.standard_offset = -*standard;
  // daylight_offset stays empty here, which posix_tz_utc_offset takes to mean one offset all year.
  if (reader.at_end()) return rule;

  if (!reader.name()) return std::nullopt;
  rule.daylight_offset = rule.standard_offset + hours{1};
  if (reader.peek_digit() || reader.peek('+') || reader.peek('-')) {
    const auto daylight = reader.duration(24);
    if (!daylight) return std::nullopt;
    rule.daylight_offset = -*daylight;
  }
  // Once a daylight name is given the change days are required: EST5EDT alone is refused.
  if (!reader.take(',')) return std::nullopt;
  const auto start = reader.day();
  if (!start || !reader.take(',')) return std::nullopt;
  const auto end = reader.day();
  if (!end || !reader.at_end()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

std::optional<seconds> posix_tz_utc_offset(const PosixTzRule& rule, sys_seconds utc) {
  if (!rule.daylight_offset) return rule.standard_offset;
  return offset_at(rule, utc);
}

}  // namespace tessaron::temporal
