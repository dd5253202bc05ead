/*
 * Checks the reading of POSIX time zone rules and the UTC offsets that follow from them. The first
 * test settles which rule texts parse_posix_tz accepts. The second feeds parsed rules into a
 * TzifZone and asks tzif_local_offset for the offset at a given wall-clock time, where no value
 * means that the time is skipped or repeated.
 */
#include "temporal/posix_tz.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "temporal/tzif.h"

namespace tessaron::temporal {
namespace posix_tz_test {

using std::chrono::hours;
using std::chrono::local_days;
using std::chrono::local_seconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Builds a wall-clock time that belongs to no zone. Hour and minute are simply added to midnight
// of the day.
local_seconds at(int y, unsigned m, unsigned d, int h, int mi = 0) {
  using namespace std::chrono;
  return local_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi};
}

TEST(PosixTz, ReadsRulesAndRefusesOthers) {
  // Accepted forms include names in angle brackets, negative change times, and hours past 24, as
  // in J365/25.
  const std::vector<std::string> good = {
      "EST5EDT,M3.2.0,M11.1.0",
      "<+0545>-5:45",
      "IST-1GMT0,M10.5.0,M3.5.0/1",
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
      "EST5EDT,0/0,J365/25",
      "CET-1CEST,M3.5.0,M10.5.0/3",
  };
  for (const auto& text : good) EXPECT_TRUE(parse_posix_tz(text).has_value()) << text;

  // Several entries sit just past a limit: month 13, week 6, weekday 7, and hour 168. J days count
  // from 1, so J0 is refused, while plain day numbers count from 0 and end at 365. A daylight name
  // without both change dates is refused too.
  const std::vector<std::string> bad = {
      "",
      "E5",
      "EST",
      "EST5EDT",
      "EST5EDT,M3.2.0",
      "EST5EDT,M13.2.0,M11.1.0",
      "EST5EDT,M3.6.0,M11.1.0",
      "EST5EDT,M3.2.7,M11.1.0",
      "EST5EDT,M3.2.0,M11.1.0x",
      "EST25",
      "<+05",
      "EST5EDT,J0,J365",
      "EST5EDT,366,J365",
      "EST5EDT,M3.2.0/168,M11.1.0",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_posix_tz(text).has_value()) << text;

  const auto kathmandu = parse_posix_tz("<+0545>-5:45");
  ASSERT_TRUE(kathmandu);
  // POSIX offsets count westward, so the sign flips: -5:45 in the rule means 5:45 ahead of UTC.
  EXPECT_EQ(kathmandu->standard_offset, hours{5} + minutes{45});
  EXPECT_FALSE(kathmandu->daylight_offset.has_value());
}

TEST(PosixTz, OffsetsAroundTheChanges) {
  struct Case {
    const char* name;
    std::string rule;
    local_seconds local;
    std::optional<seconds> offset;  // none: skipped or repeated
  };
  // In the half-hour fold, clocks go back from 02:00 at +11:00 to 01:30 at +10:30, so 01:45
  // happens twice. With a change time of -1, the change falls at 23:00 on the Saturday before the
  // last Sunday in March, and 23:30 is skipped. J365/25 ends daylight time at 01:00 on January 1,
  // which is midnight in standard time, just when the next year's daylight time starts, so no
  // winter gap opens.
  const std::vector<Case> cases = {
      {"New York winter", "EST5EDT,M3.2.0,M11.1.0", at(2040, 1, 15, 12), hours{-5}},
      {"New York summer", "EST5EDT,M3.2.0,M11.1.0", at(2040, 7, 1, 12), hours{-4}},
      {"New York gap", "EST5EDT,M3.2.0,M11.1.0", at(2040, 3, 11, 2, 30), std::nullopt},
      {"New York after the gap", "EST5EDT,M3.2.0,M11.1.0", at(2040, 3, 11, 3), hours{-4}},
      {"New York fold", "EST5EDT,M3.2.0,M11.1.0", at(2040, 11, 4, 1, 30), std::nullopt},
      {"New York after the fold", "EST5EDT,M3.2.0,M11.1.0", at(2040, 11, 4, 2), hours{-5}},
      {"Dublin winter is the daylight offset", "IST-1GMT0,M10.5.0,M3.5.0/1", at(2045, 1, 10, 12),
       seconds{0}},
      {"Dublin summer", "IST-1GMT0,M10.5.0,M3.5.0/1", at(2045, 7, 10, 12), hours{1}},
      {"southern summer", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", at(2045, 1, 10, 12), hours{11}},
      {"southern winter", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", at(2045, 7, 10, 12),
       hours{10} + minutes{30}},
      {"half-hour fold", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", at(2045, 4, 2, 1, 45),
       std::nullopt},
      {"negative rule time gap", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", at(2045, 3, 25, 23, 30),
       std::nullopt},
      {"no daylight time", "<+0545>-5:45", at(2045, 7, 1, 0), hours{5} + minutes{45}},
      {"daylight all year", "EST5EDT,0/0,J365/25", at(2045, 7, 1, 0), hours{-4}},
      {"daylight all year, new year", "EST5EDT,0/0,J365/25", at(2045, 1, 1, 0, 30), hours{-4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rule = parse_posix_tz(c.rule);
    // The rule is dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(rule);
    // A zone that lists no transition follows its rule throughout.
    const TzifZone zone{{}, {{rule->standard_offset, false}}, *rule};
    EXPECT_EQ(tzif_local_offset(zone, c.local), c.offset);
  }
}

}  // namespace posix_tz_test
}  // namespace tessaron::temporal
