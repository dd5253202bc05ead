/*
 * Checks fixed_offset_datetime, which takes a zone name and a wall-clock text and gives either the
 * local time with the zone's UTC offset or an error message. The first test covers times that have
 * exactly one offset. The second fixes the full message for unknown zones, malformed texts, and
 * local times that the zone skips or repeats. The expected values rest on a time zone database
 * that knows the named zones.
 */
#include "temporal/time_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "temporal/scripted_time_parser.h"

namespace tessaron::temporal {
namespace time_zone_test {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test::local_at;

// The wall-clock time comes back as written, seconds included; only the offset is looked up.
TEST(FixedOffsetDatetime, ReadsTheZonesOffsetAtThatTime) {
  struct Case {
    std::string zone, time;
    LocalDateTime local;
    seconds offset;
  };
  // Two New York cases sit right at the edge of a change. On 2025-03-09 clocks jump from 02:00 to
  // 03:00, so 03:00 is the first valid time after the gap. On 2025-11-02 the hour from 01:00 is
  // repeated, so 02:00 is unique again and already has the winter offset.
  const std::vector<Case> cases = {
      {"Asia/Shanghai", "2025-03-15T09:30:00", local_at(2025, 3, 15, 9, 30), hours{8}},
      {"America/New_York", "2025-07-01T12:00:59", local_at(2025, 7, 1, 12, 0, 59), hours{-4}},
      {"America/New_York", "2025-03-09T03:00:00", local_at(2025, 3, 9, 3), hours{-4}},
      {"America/New_York", "2025-11-02T02:00:00", local_at(2025, 11, 2, 2), hours{-5}},
      // After the last transition the zone file lists, its closing rule.
      {"America/New_York", "2040-07-01T12:00:00", local_at(2040, 7, 1, 12), hours{-4}},
      {"America/New_York", "2040-12-01T12:00:00", local_at(2040, 12, 1, 12), hours{-5}},
      {"Asia/Kathmandu", "2025-01-01T00:00:00", local_at(2025, 1, 1), hours{5} + minutes{45}},
      {"UTC", "2024-02-29T23:59:59", local_at(2024, 2, 29, 23, 59, 59), seconds{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.time);
    const auto r = fixed_offset_datetime(c.zone, c.time);
    // The result is dereferenced below, so an error has to end the test here, with its message
    // printed.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->local, c.local);
    EXPECT_EQ(r->offset, c.offset);
  }
}

// Messages repeat the input exactly as given, so an empty zone name or a leading space shows up as
// a doubled space.
TEST(FixedOffsetDatetime, Errors) {
  struct Case {
    std::string zone, time, message;
  };
  // The text is read from left to right in fixed widths, and the first mismatch is reported. For
  // 12025-03-15 the year takes 1202, and the 5 stands where '-' is expected. Days are checked
  // against the month and year, so 2025-02-29 fails while 2024-02-29 passes above. Second 60 is
  // refused. Skipped and repeated times share one message: 02:30 on 2025-03-09 does not exist,
  // 01:30 on 2025-11-02 happens twice, and Apia skipped the whole of 2011-12-30.
  const std::vector<Case> cases = {
      {"Mars/Base", "2025-03-15T09:30:00",
       "invalid timezone Mars/Base: Mars/Base not found in timezone database"},
      // The zone is looked up first.
      {"Mars/Base", "yesterday",
       "invalid timezone Mars/Base: Mars/Base not found in timezone database"},
      // Names are looked up, never opened as paths.
      {"../../../etc/passwd", "2025-03-15T09:30:00",
       "invalid timezone ../../../etc/passwd: ../../../etc/passwd not found in timezone "
       "database"},
      {"/usr/share/zoneinfo/UTC", "2025-03-15T09:30:00",
       "invalid timezone /usr/share/zoneinfo/UTC: /usr/share/zoneinfo/UTC not found in "
       "timezone database"},
      {"asia/shanghai", "2025-03-15T09:30:00",
       "invalid timezone asia/shanghai: asia/shanghai not found in timezone database"},
      {"", "2025-03-15T09:30:00", "invalid timezone :  not found in timezone database"},
      {"UTC", "2025-03-15 09:30:00", "invalid datetime 2025-03-15 09:30:00: expected 'T'"},
      {"UTC", "2025-03-15T09:30", "invalid datetime 2025-03-15T09:30: premature end of input"},
      {"UTC", "2025-03-15T09:30:00Z", "invalid datetime 2025-03-15T09:30:00Z: trailing input"},
      {"UTC", "2025-03-15T09:30:00.5", "invalid datetime 2025-03-15T09:30:00.5: trailing input"},
      {"UTC", "2025-03-15T09:30:00+08:00",
       "invalid datetime 2025-03-15T09:30:00+08:00: trailing input"},
      {"UTC", " 2025-03-15T09:30:00", "invalid datetime  2025-03-15T09:30:00: expected a digit"},
      {"UTC", "+2025-03-15T09:30:00", "invalid datetime +2025-03-15T09:30:00: expected a digit"},
      {"UTC", "12025-03-15T09:30:00", "invalid datetime 12025-03-15T09:30:00: expected '-'"},
      {"UTC", "2025-3-15T09:30:00", "invalid datetime 2025-3-15T09:30:00: expected a digit"},
      {"UTC", "2025-02-29T00:00:00", "invalid datetime 2025-02-29T00:00:00: day out of range"},
      {"UTC", "2025-04-31T00:00:00", "invalid datetime 2025-04-31T00:00:00: day out of range"},
      {"UTC", "2025-00-10T00:00:00", "invalid datetime 2025-00-10T00:00:00: month out of range"},
      {"UTC", "2025-13-10T00:00:00", "invalid datetime 2025-13-10T00:00:00: month out of range"},
      {"UTC", "2025-03-15T24:00:00", "invalid datetime 2025-03-15T24:00:00: hour out of range"},
      {"UTC", "2025-03-15T09:60:00", "invalid datetime 2025-03-15T09:60:00: minute out of range"},
      {"UTC", "2025-03-15T09:30:60", "invalid datetime 2025-03-15T09:30:60: second out of range"},
      {"UTC", "２０２５-03-15T09:30:00",
       "invalid datetime ２０２５-03-15T09:30:00: expected a digit"},
      {"UTC", "", "invalid datetime : premature end of input"},
      {"America/New_York", "2025-03-09T02:30:00",
       "ambiguous local datetime 2025-03-09T02:30:00 for timezone America/New_York"},
      {"America/New_York", "2025-11-02T01:30:00",
       "ambiguous local datetime 2025-11-02T01:30:00 for timezone America/New_York"},
      {"America/New_York", "2040-03-11T02:30:00",
       "ambiguous local datetime 2040-03-11T02:30:00 for timezone America/New_York"},
      {"Pacific/Apia", "2011-12-30T12:00:00",
       "ambiguous local datetime 2011-12-30T12:00:00 for timezone Pacific/Apia"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.time);
    const auto r = fixed_offset_datetime(c.zone, c.time);
    // The error is read only once the call is known to have failed.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace time_zone_test
}  // namespace tessaron::temporal
