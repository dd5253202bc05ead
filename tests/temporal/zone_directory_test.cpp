/*
 * Checks which names a zone directory lists and finds, and that find hands out the parsed zones
 * behind them. The fixture builds a small database on disk for each test; the first lookup walks
 * it, later ones use that walk, and walks() shows how often the tree was read. Two tests use
 * directories of their own, for entries that are no regular files and for a root that appears
 * late. The last needs the system's database and changes TZ, which the whole process shares.
 */
#include "temporal/zone_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "temporal/tzif_builder.h"

namespace tessaron::temporal {
namespace zone_directory_test {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// A zone of one fixed offset.
std::string fixed_zone(std::int32_t offset) {
  test::TzifFile file;
  file.types = {{offset, 0, 0}};
  return file.bytes();
}

std::int32_t offset_of(const TzifZone& zone) {
  const auto offset = tzif_utc_offset(zone, sys_seconds{});
  return offset ? static_cast<std::int32_t>(offset->count()) : -1;
}

// A small database: zones, a link, and beside them every kind of entry that
// is no zone, each holding a real zone file so that only the name can keep
// it out.
class ZoneDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "Area/City", fixed_zone(3600));
    test::write_file(dir_ / "Other", fixed_zone(7200));
    fs::create_symlink("Area/City", dir_ / "Alias");
    fs::create_directory_symlink("Area", dir_ / "Linked");
    // Listed all the same, since a listing does not judge content; only find, which has to parse
    // the file, turns it down.
    test::write_file(dir_ / "Broken", "Area/City\n");
    for (const char* not_zone :
         {"posix/Area/City", "right/Area/City", "zone.tab", "zone1970.tab", "iso3166.tab",
          "tzdata.zi", "leapseconds", "leap-seconds.list", "+VERSION", "posixrules", "localtime",
          ".hidden", "Area/.hidden", ".git/Zone"}) {
      test::write_file(dir_ / not_zone, fixed_zone(0));
    }
  }

  test::TempDir dir_{"zones"};
};

TEST_F(ZoneDirectoryTest, ListsTheZonesOnly) {
  ZoneDirectory zones(dir_.path());
  const auto names = zones.names();
  ASSERT_TRUE(names.ok()) << names.error();
  // Order counts too: the names come sorted, which the binary searches further down need. City
  // appears under Area alone, as the linked directory is not followed.
  EXPECT_EQ(*names, (std::vector<std::string>{"Alias", "Area/City", "Broken", "Other"}));
}

TEST_F(ZoneDirectoryTest, FindsListedZonesByTheirExactName) {
  ZoneDirectory zones(dir_.path());
  EXPECT_EQ(zones.walks(), 0u);
  struct Case {
    std::string name;
    std::int32_t offset;  // -1: not found
  };
  // Some of these would reach a real zone file if the name were simply joined to the root:
  // ./Other, Area/../Other, Linked/City, and the absolute path, which replaces the root in a path
  // join.
  const std::vector<Case> cases = {
      {"Area/City", 3600},
      {"Alias", 3600},
      {"Other", 7200},
      {"area/city", -1},
      {"Area/City/", -1},
      {"Area//City", -1},
      {"./Other", -1},
      {"Area/../Other", -1},
      {"Linked/City", -1},
      {(dir_ / "Other").string(), -1},
      {"Broken", -1},  // listed, but not a zone file
      {"posix/Area/City", -1},
      {"right/Area/City", -1},
      {"zone.tab", -1},
      {"posixrules", -1},
      {"localtime", -1},
      {".hidden", -1},
      {"Area/.hidden", -1},
      {".git/Zone", -1},
      {"Area", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = zones.find(c.name);
    if (c.offset == -1) {
      ASSERT_FALSE(zone.ok());
      EXPECT_EQ(zone.error(), c.name + " not found in timezone database");
    } else {
      ASSERT_TRUE(zone.ok()) << zone.error();
      EXPECT_EQ(offset_of(**zone), c.offset);
    }
  }
  EXPECT_EQ(zones.walks(), 1u);
}

// A FIFO or a device in the database is no zone, and is never waited on or
// read without end.
TEST(ZoneDirectoryFiles, WhatIsNoRegularFileIsNoZone) {
  test::TempDir dir("zones");
  // Opening a FIFO for reading blocks until a writer comes, and /dev/zero has no end, so a find
  // that opened or read them like zone files would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "Pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "Zero");
  ZoneDirectory zones(dir.path());
  for (const char* name : {"Pipe", "Zero"}) {
    SCOPED_TRACE(name);
    const auto zone = zones.find(name);
    ASSERT_FALSE(zone.ok());
    EXPECT_EQ(zone.error(), std::string(name) + " not found in timezone database");
  }
}

TEST_F(ZoneDirectoryTest, KeepsAZoneOnceRead) {
  ZoneDirectory zones(dir_.path());
  const auto first = zones.find("Other");
  ASSERT_TRUE(first.ok()) << first.error();
  test::write_file(dir_ / "Other", fixed_zone(-3600));
  const auto again = zones.find("Other");
  ASSERT_TRUE(again.ok()) << again.error();
  // The file on disk now says -3600, so the 7200 below can only come from the zone read first.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(offset_of(**again), 7200);
}

TEST(ZoneDirectory, AFailedWalkIsTriedAgain) {
  test::TempDir dir("zones");
  const fs::path root = dir / "zoneinfo";
  ZoneDirectory zones(root);
  const auto missing = zones.find("UTC");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "cannot read timezone database " + root.string() + ": No such file or directory");
  // The failed walk counts too, but its outcome is not kept: the next find walks again.
  EXPECT_EQ(zones.walks(), 1u);

  test::write_file(root / "UTC", fixed_zone(0));
  const auto found = zones.find("UTC");
  EXPECT_TRUE(found.ok());
  EXPECT_EQ(zones.walks(), 2u);
}

// Every zone of the system's database reads, and gives the offsets the C
// library gives from the same files, at every listed transition and across
// 1900 to 2100. A wall-clock reading of such an instant is that offset or
// none (at a change), never another one.
TEST(ZoneDirectory, SystemZonesAgreeWithTheCLibrary) {
  ZoneDirectory zones("/usr/share/zoneinfo");
  const auto names = zones.names();
  ASSERT_TRUE(names.ok()) << names.error();
  for (const char* expected : {"America/New_York", "Asia/Kathmandu", "Europe/Dublin", "UTC"}) {
    EXPECT_TRUE(std::ranges::binary_search(*names, std::string(expected))) << expected;
  }
  for (const char* left_out : {"posixrules", "localtime", "right/UTC", "posix/UTC", "zone.tab"}) {
    EXPECT_FALSE(std::ranges::binary_search(*names, std::string(left_out))) << left_out;
  }

  constexpr std::int64_t kFrom = -2208988800;  // 1900-01-01
  constexpr std::int64_t kTo = 4102444800;     // 2100-01-01
  // 199 days, 1 hour and 7 seconds, so successive samples fall in different seasons and at
  // shifting times of day, about 367 for each zone over the 200 years.
  constexpr std::int64_t kStep = 199 * 86400 + 3607;
  for (const auto& name : *names) {
    const auto zone = zones.find(name);
    ASSERT_TRUE(zone.ok()) << zone.error();
    std::vector<std::int64_t> instants;
    for (const auto& transition : (*zone)->transitions) {
      const std::int64_t t = transition.at.time_since_epoch().count();
      if (t < kFrom || t > kTo) continue;
      // The last second of the old offset and the first of the new, where a boundary off by one
      // shows.
      instants.push_back(t - 1);
      instants.push_back(t);
    }
    for (std::int64_t t = kFrom; t < kTo; t += kStep) instants.push_back(t);

    // The colon asks the C library for its own form, here a zone file name; without it a name such
    // as EST5EDT is also a valid POSIX TZ string.
    const std::string tz = ":" + name;
    // localtime_r is not required to look at TZ itself, so tzset must follow the change and come
    // before the conversions.
    test::ScopedEnv env("TZ", tz.c_str());
    ::tzset();
    int mismatches = 0;
    for (const std::int64_t t : instants) {
      const std::time_t time = t;
      std::tm fields{};
      ASSERT_NE(::localtime_r(&time, &fields), nullptr);
      const seconds expected{fields.tm_gmtoff};
      const auto offset = tzif_utc_offset(**zone, sys_seconds{seconds{t}});
      const auto reading =
          tzif_local_offset(**zone, std::chrono::local_seconds{seconds{t} + expected});
      // A missing offset is a mismatch, a missing reading is not: 01:00 in New York on 2025-11-02
      // comes twice and so gives none. Only the first three mismatches of a zone are reported, to
      // keep the log readable.
      if ((offset != expected || (reading && *reading != expected)) && ++mismatches <= 3) {
        ADD_FAILURE() << name << " at " << t << ": C library " << expected.count() << ", read "
                      << (offset ? offset->count() : -1) << ", wall clock "
                      << (reading ? reading->count() : -1);
      }
    }
  }
  ::tzset();
}

}  // namespace zone_directory_test
}  // namespace tessaron::temporal
