#pragma once

// The reference moment of a time expression: a local date-time in a named
// zone of the IANA time-zone database, turned into a date-time with the fixed
// UTC offset the zone has at that moment.
//
// The database is the system's (tzdata under /usr/share/zoneinfo), read by
// temporal/zone_directory.h and temporal/tzif.h. Its list of names is loaded
// once per process, by the first call that needs it, never at start-up; zone
// names are looked up in that list, never opened as paths. The zone files
// list transitions up to 2037 only; later times follow the rule each file
// ends with (temporal/posix_tz.h).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "temporal/time_parser.h"

namespace tessaron::temporal {

// `reference_time` ("%Y-%m-%dT%H:%M:%S", e.g. "2025-03-15T09:30:00") read as
// wall-clock time in `timezone`, with the zone's offset at that time. Steps
// and errors, in this order:
//   1. the zone is looked up; unknown: "invalid timezone {timezone}: {reason}"
//      (reason e.g. "Mars/Base not found in timezone database");
//   2. the text is read strictly: four-digit year, two-digit month, day,
//      hour, minute and second, "T" between date and time, nothing before or
//      after, a real calendar date, hours 00-23, seconds 00-59; otherwise
//      "invalid datetime {reference_time}: {reason}" (reason e.g. "expected
//      'T'", "trailing input", "day out of range");
//   3. the zone must give exactly one offset for that wall-clock time; a time
//      skipped or repeated at a clock change gives "ambiguous local datetime
//      {reference_time} for timezone {timezone}".
// Thread-safe.
base::Result<OffsetDateTime> fixed_offset_datetime(std::string_view timezone,
                                                   std::string_view reference_time);

// How many times this process has started loading the time-zone database:
// 0 until the first call of fixed_offset_datetime, then 1 (more only when a
// load failed and a later call tried again).
std::size_t time_zone_database_loads();

}  // namespace tessaron::temporal
