// Forms of the natural time parser written in digits, which both languages
// share.

#include "temporal/parser_rules.h"

namespace tessaron::temporal::rules {
namespace {

// ":" or the fullwidth "："
std::optional<std::size_t> colon(const Scan& scan, std::size_t pos) {
  if (auto end = scan.literal(pos, ":")) return end;
  return scan.literal(pos, "：");
}

// A number of one or two digits.
std::optional<Number> short_number(const Scan& scan, std::size_t pos) {
  auto n = scan.number(pos);
  // The digit count is tested, not the value, so "03" passes and "003" does not.
  if (!n || n->digits > 2) return std::nullopt;
  return n;
}

// Minutes and seconds need exactly two digits, so "9:5" is no clock time.
std::optional<Number> two_digits(const Scan& scan, std::size_t pos) {
  auto n = scan.number(pos);
  if (!n || n->digits != 2) return std::nullopt;
  return n;
}

}  // namespace

// On equal ends `a` wins, so callers pass the preferred reading first.
std::optional<Match> longer(std::optional<Match> a, std::optional<Match> b) {
  if (!a) return b;
  if (b && b->end > a->end) return b;
  return a;
}

// An impossible date still returns a match, with `valid` false and `end` set, so the caller knows
// how much text it covered.
DayMatch calendar_date(const Context& context, std::size_t end, std::optional<std::uint64_t> year,
                       std::uint64_t month, std::uint64_t day) {
  DayMatch out;
  out.end = end;
  std::optional<local_days> date;
  // The bounds come before the narrowing casts, so a huge 64-bit number cannot wrap into a
  // plausible month or day. Zero passes here and is left to the date functions.
  if (month <= 12 && day <= 31) {
    date = year ? make_date(static_cast<std::int64_t>(std::min<std::uint64_t>(*year, 100000)),
                            static_cast<std::int64_t>(month), static_cast<std::int64_t>(day))
                : next_month_day(context.reference_day, static_cast<unsigned>(month),
                                 static_cast<unsigned>(day));
  }
  out.valid = date.has_value();
  if (date) out.day = *date;
  return out;
}

std::optional<ClockMatch> colon_clock(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  const auto hour = short_number(scan, pos);
  if (!hour) return std::nullopt;
  const auto after_hour = colon(scan, hour->end);
  if (!after_hour) return std::nullopt;
  const auto minute = two_digits(scan, *after_hour);
  if (!minute) return std::nullopt;
  ClockMatch out{
      {static_cast<int>(hour->value), static_cast<int>(minute->value), 0, Grain::kMinute, false},
      minute->end};
  // Seconds are optional: in "12:30:5" the lone digit is not taken, and the match ends after
  // "12:30".
  if (const auto after_minute = colon(scan, minute->end)) {
    if (const auto second = two_digits(scan, *after_minute)) {
      out.clock.second = static_cast<int>(second->value);
      out.clock.grain = Grain::kSecond;
      out.end = second->end;
    }
  }
  // A field out of range rejects the whole form, so "12:30:75" gives nothing rather than 12:30.
  if (out.clock.hour > 23 || out.clock.minute > 59 || out.clock.second > 59) return std::nullopt;
  return out;
}

std::optional<DayMatch> numeric_date(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  const auto first = scan.number(pos);
  if (!first) return std::nullopt;
  if (first->digits == 4) {
    // 2025-03-15 or 2025/3/15, one separator throughout.
    for (std::string_view separator : {"-", "/"}) {
      const auto a = scan.literal(first->end, separator);
      // Only a missing first separator moves on to the next one. Once it is found, a later failure
      // ends the attempt, so "2025-3/15" is no date.
      if (!a) continue;
      const auto month = short_number(scan, *a);
      if (!month) return std::nullopt;
      const auto b = scan.literal(month->end, separator);
      if (!b) return std::nullopt;
      const auto day = short_number(scan, *b);
      if (!day) return std::nullopt;
      return calendar_date(context, day->end, first->value, month->value, day->value);
    }
    return std::nullopt;
  }
  if (first->digits > 2) return std::nullopt;
  // 3/15, month first, and 3/15/2026.
  const auto slash = scan.literal(first->end, "/");
  if (!slash) return std::nullopt;
  const auto day = short_number(scan, *slash);
  if (!day) return std::nullopt;
  // The year counts only with four digits. Otherwise the match ends at the day, and the date is
  // resolved from the reference day.
  if (const auto again = scan.literal(day->end, "/")) {
    if (const auto year = scan.number(*again); year && year->digits == 4) {
      return calendar_date(context, year->end, year->value, first->value, day->value);
    }
  }
  return calendar_date(context, day->end, std::nullopt, first->value, day->value);
}

}  // namespace tessaron::temporal::rules
