#pragma once

// The rule of a POSIX TZ string ("EST5EDT,M3.2.0,M11.1.0"), as it stands at
// the end of a version 2+ TZif file: the zone's offsets after the last
// transition the file lists. The system's tzdata lists transitions only up
// to 2037; later local times follow this rule.

#include <chrono>
#include <optional>
#include <string_view>

namespace tessaron::temporal {

// When daylight saving time starts or ends: a day of the year and a local
// time on it (in the offset in force before the change; -167 to 167 hours).
struct PosixTzDay {
  enum class Form {
    kJulianNoLeap,  // "Jn": day 1..365, February 29 never counted
    kZeroBased,     // "n": day 0..365, February 29 counted
    kMonthWeekDay,  // "Mm.w.d": weekday d (0 Sunday) of week w (5 the last) of month m
  };
  Form form = Form::kMonthWeekDay;
  int day = 0;  // n for the first two forms
  int month = 0;
  int week = 0;
  int weekday = 0;
  std::chrono::seconds time{2 * 3600};
};

struct PosixTzRule {
  std::chrono::seconds standard_offset{0};  // east of UTC positive
  // Daylight saving time, when the zone has it.
  std::optional<std::chrono::seconds> daylight_offset;
  PosixTzDay start;
  PosixTzDay end;
};

// Reads a TZ string. None for anything that is not one, and for a zone with
// daylight saving time but no rule of when it applies.
std::optional<PosixTzRule> parse_posix_tz(std::string_view text);

// The offset `rule` gives at the UTC instant `utc`. None only when the rule
// names a day that the year lacks, which no rule read by parse_posix_tz does.
std::optional<std::chrono::seconds> posix_tz_utc_offset(const PosixTzRule& rule,
                                                        std::chrono::sys_seconds utc);

// The readings of a local wall-clock time under a rule are those of a zone
// that follows it: tzif_local_offset (temporal/tzif.h).

}  // namespace tessaron::temporal
