/*
 * Checks the TZif reader on files made in memory: parse_tzif turns the builder's bytes into a zone
 * or an error, and the zone is then asked for offsets by wall clock (tzif_local_offset) and by
 * instant (tzif_utc_offset). Valid files are new_york(), whose three transitions each make a gap
 * or a fold, with its variants, and one-type files without transitions. The refusal cases mostly
 * damage new_york() in one way and compare the error text. The last test cuts valid files at each
 * shorter length.
 */
#include "temporal/tzif.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "temporal/scripted_time_parser.h"
#include "temporal/tzif_builder.h"

namespace tessaron::temporal {
namespace tzif_test {

using std::chrono::hours;
using std::chrono::local_seconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::int32_t kLmt = -17762;  // -4:56:02
constexpr std::int32_t kEdt = -14400;
constexpr std::int32_t kEst = -18000;
constexpr std::int64_t kStandardTime = -2717650800;  // 1883-11-18 17:00 UTC, LMT to EST
constexpr std::int64_t kSpringForward = 1741503600;  // 2025-03-09 07:00 UTC, EST to EDT
constexpr std::int64_t kFallBack = 1762063200;       // 2025-11-02 06:00 UTC, EDT to EST
constexpr const char* kNewYorkRule = "EST5EDT,M3.2.0,M11.1.0";

// New York in miniature: local mean time, standard time from 1883, one year
// of daylight saving time listed, the rule after that.
test::TzifFile new_york(char version = '2', std::string footer = kNewYorkRule) {
  test::TzifFile file;
  file.version = version;
  // Transitions refer to these by index, so a change of order here must be made in the list below
  // too. Index 0 also covers the time before the first transition, which is why LMT, named by no
  // transition, stands first.
  file.types = {{kLmt, 0, 0}, {kEdt, 1, 0}, {kEst, 0, 0}};
  file.transitions = {{kStandardTime, 2}, {kSpringForward, 1}, {kFallBack, 2}};
  file.footer = std::move(footer);
  return file;
}

local_seconds at(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0) {
  return std::chrono::floor<seconds>(test::local_at(y, m, d, h, mi, s));
}

TzifZone parsed(const test::TzifFile& file) {
  auto zone = parse_tzif(file.bytes());
  // EXPECT, since ASSERT cannot be used in a function that returns a value. On failure the caller
  // goes on with an empty zone, so later mismatches may only follow from this one.
  EXPECT_TRUE(zone.ok()) << zone.error();
  return zone.ok() ? *zone : TzifZone{};
}

TEST(Tzif, OffsetsForLocalTimes) {
  const std::optional<seconds> none;
  const seconds lmt{kLmt}, edt{kEdt}, est{kEst};
  const auto v2 = new_york();
  // An empty footer still writes its two newlines: the file is well formed but gives no rule, so
  // its last type, EST, has to hold.
  const auto no_footer = new_york('2', "");
  const auto v1 = new_york('\0', "");
  auto skipped_records = new_york();
  // Adds 3 * (8 + 4) = 36 octets of leap records and 3 * 2 = 6 of indicators in front of the
  // footer. A reader that skips the wrong number misses the rule, and without it the 2040 summer
  // case cannot give EDT.
  skipped_records.leap_records = 3;
  skipped_records.indicators = true;
  test::TzifFile rule_only;
  rule_only.types = {{kEst, 0, 0}};
  rule_only.footer = kNewYorkRule;
  test::TzifFile fixed;
  fixed.types = {{5 * 3600 + 45 * 60, 0, 0}};

  struct Case {
    const char* name;
    const test::TzifFile& file;
    local_seconds local;
    std::optional<seconds> offset;  // none: skipped or repeated
  };
  // The transitions as wall clocks: 17:00 UTC in 1883 is 12:03:58 LMT and 12:00:00 EST, so
  // 12:00:00 to 12:03:57 comes twice. 07:00 UTC in March 2025 is 02:00 EST and 03:00 EDT, so the
  // hour from 02:00 is skipped. 06:00 UTC in November is 02:00 EDT and 01:00 EST, so the hour from
  // 01:00 comes twice. Each span includes its first second and excludes its end.
  const std::vector<Case> cases = {
      {"before the first transition: type 0", v2, at(1850, 6, 1, 12), lmt},
      {"just before the span LMT to EST repeats", v2, at(1883, 11, 18, 11, 59, 59), lmt},
      {"repeated as LMT gives way to EST", v2, at(1883, 11, 18, 12, 3, 57), none},
      {"the transition's own wall clock", v2, at(1883, 11, 18, 12, 3, 58), est},
      {"last second before the gap", v2, at(2025, 3, 9, 1, 59, 59), est},
      {"first second of the gap", v2, at(2025, 3, 9, 2), none},
      {"inside the gap", v2, at(2025, 3, 9, 2, 30), none},
      {"end of the gap", v2, at(2025, 3, 9, 3), edt},
      {"between listed transitions", v2, at(2025, 7, 1, 12), edt},
      {"last second before the repeated hour", v2, at(2025, 11, 2, 0, 59, 59), edt},
      // The repeated hour straddles the last listed transition: one reading
      // from the listed type, the other from the rule.
      {"first second of the repeated hour", v2, at(2025, 11, 2, 1), none},
      {"inside the repeated hour", v2, at(2025, 11, 2, 1, 30), none},
      {"after the repeated hour", v2, at(2025, 11, 2, 2), est},
      {"after the last transition: the rule's summer", v2, at(2040, 7, 1, 12), edt},
      {"after the last transition: the rule's winter", v2, at(2040, 12, 1, 12), est},
      {"after the last transition: the rule's gap", v2, at(2040, 3, 11, 2, 30), none},
      {"after the last transition: the rule's fold", v2, at(2040, 11, 4, 1, 30), none},
      {"no rule: the last type holds", no_footer, at(2040, 7, 1, 12), est},
      {"no rule: the last fold stays", no_footer, at(2025, 11, 2, 1, 30), none},
      {"version 1: before the first transition", v1, at(1850, 6, 1, 12), lmt},
      {"version 1: listed summer", v1, at(2025, 7, 1, 12), edt},
      {"version 1: the last type holds", v1, at(2040, 7, 1, 12), est},
      {"leap records and indicators skipped", skipped_records, at(2040, 7, 1, 12), edt},
      {"no transitions: the rule everywhere", rule_only, at(2025, 7, 1, 12), edt},
      {"no transitions: the rule's gap", rule_only, at(2025, 3, 9, 2, 30), none},
      {"no transitions, no rule: type 0", fixed, at(2025, 7, 1, 12), hours{5} + minutes{45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = parsed(c.file);
    EXPECT_EQ(tzif_local_offset(zone, c.local), c.offset);
  }
}

TEST(Tzif, OffsetsAtInstants) {
  const auto zone = parsed(new_york());
  const auto rule_only = [] {
    test::TzifFile file;
    file.types = {{kEst, 0, 0}};
    file.footer = kNewYorkRule;
    return parsed(file);
  }();
  struct Case {
    const char* name;
    const TzifZone& zone;
    std::int64_t utc;
    std::int32_t offset;
  };
  // A transition takes effect at its own second: t - 1 has the old offset, t the new one. An
  // instant is never ambiguous, so no row expects none.
  const std::vector<Case> cases = {
      {"before the first transition", zone, kStandardTime - 1, kLmt},
      {"at the first transition", zone, kStandardTime, kEst},
      {"before a transition", zone, kSpringForward - 1, kEst},
      {"at a transition", zone, kSpringForward, kEdt},
      {"before the last transition", zone, kFallBack - 1, kEdt},
      {"at the last transition", zone, kFallBack, kEst},
      {"the rule, 2040-07-01", zone, 2224713600, kEdt},
      {"no transitions: the rule, 2025-07-01", rule_only, 1751328000, kEdt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tzif_utc_offset(c.zone, sys_seconds{seconds{c.utc}}), seconds{c.offset});
  }
}

TEST(Tzif, ReadsEveryVersion) {
  // Versions after 4 are read as 4.
  for (const char version : {'\0', '2', '3', '4', '5', 'A', '\xff'}) {
    // Cast so that the trace shows a number. Where char is signed, '\xff' is -1, and a reader
    // comparing it as a char would sort it below '2' instead of above '4'.
    SCOPED_TRACE(static_cast<int>(version));
    const auto zone = parse_tzif(new_york(version, version == '\0' ? "" : kNewYorkRule).bytes());
    ASSERT_TRUE(zone.ok()) << zone.error();
    ASSERT_EQ(zone->transitions.size(), 3u);
    EXPECT_EQ(zone->transitions[1].at, sys_seconds{seconds{kSpringForward}});
    EXPECT_EQ(zone->transitions[1].type, 1);
    ASSERT_EQ(zone->types.size(), 3u);
    EXPECT_EQ(zone->types[1].utc_offset, seconds{kEdt});
    EXPECT_TRUE(zone->types[1].is_dst);
    EXPECT_FALSE(zone->types[2].is_dst);
    EXPECT_EQ(zone->footer.has_value(), version != '\0');
  }
}

// The bytes of `file` with the octet at `pos` replaced.
std::string with_byte(const test::TzifFile& file, std::size_t pos, char value) {
  std::string bytes = file.bytes();
  bytes[pos] = value;
  return bytes;
}

TEST(Tzif, RefusesMalformedFiles) {
  // Each change gets a fresh valid file, so a row holds just the defect it names and rows cannot
  // affect one another.
  const auto bytes_of = [](auto change) {
    auto file = new_york();
    change(file);
    return file.bytes();
  };
  const std::string v2 = new_york().bytes();
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Sizes behind the cuts below: a header is 4 + 1 + 15 + 6 * 4 = 44 octets and the version 1
  // block's data 7, so 44 + 7 + 30 ends inside the second header. The footer is 22 characters and
  // two newlines; dropping 30 octets takes those 24, the 4 designation characters and 2 octets of
  // the last type.
  const std::vector<Case> cases = {
      {"empty", "", "not a TZif file"},
      {"bad magic", bytes_of([](auto& f) { f.magic = "TZjf"; }), "not a TZif file"},
      {"text", "Europe/Paris\n", "not a TZif file"},
      {"cut inside the header", v2.substr(0, 30), "truncated header"},
      {"version '1'", bytes_of([](auto& f) { f.version = '1'; }), "unsupported TZif version"},
      {"version 0x01", bytes_of([](auto& f) { f.version = '\x01'; }), "unsupported TZif version"},
      // The 32-bit block's time count (octets 32 to 35) claims 4 G entries.
      {"32-bit block overruns the file", with_byte(new_york(), 32, '\xff'), "truncated data block"},
      {"cut inside the 64-bit header", v2.substr(0, 44 + 7 + 30), "truncated header"},
      {"time count overruns the file", bytes_of([](auto& f) { f.declared_timecnt = 0xffffffff; }),
       "truncated data block"},
      {"type count overruns the file", bytes_of([](auto& f) { f.declared_typecnt = 1000; }),
       "truncated data block"},
      {"cut inside the data", v2.substr(0, v2.size() - 30), "truncated data block"},
      {"no local time types", bytes_of([](auto& f) {
         // The transitions go as well: with no types left their indexes would be out of range and
         // could be refused first.
         f.transitions.clear();
         f.types.clear();
       }),
       "no local time types"},
      {"type index out of range", bytes_of([](auto& f) { f.transitions[1].type = 3; }),
       "transition type 3 out of range"},
      {"transitions out of order",
       bytes_of([](auto& f) { std::swap(f.transitions[1].at, f.transitions[2].at); }),
       "transition times out of order"},
      {"two transitions at one time",
       bytes_of([](auto& f) { f.transitions[2].at = f.transitions[1].at; }),
       "transition times out of order"},
      {"UTC offset of -2^31", bytes_of([](auto& f) { f.types[0].utc_offset = INT32_MIN; }),
       "UTC offset out of range"},
      {"isdst of 2", bytes_of([](auto& f) { f.types[1].is_dst = 2; }),
       "isdst indicator out of range"},
      {"designation past the characters", bytes_of([](auto& f) { f.types[2].designation = 4; }),
       "designation index out of range"},
      {"no footer", bytes_of([](auto& f) { f.tail = ""; }), "truncated footer"},
      {"footer without its closing newline", v2.substr(0, v2.size() - 1), "truncated footer"},
      {"footer without its opening newline",
       bytes_of([](auto& f) { f.tail = std::string(kNewYorkRule) + "\n"; }),
       "footer does not start with a newline"},
      {"bytes after the footer", v2 + "x", "bytes after the footer"},
      {"footer that is no TZ string", bytes_of([](auto& f) { f.footer = "EST5EDT"; }),
       "unreadable footer TZ string"},
      {"version 1 with bytes after the data", bytes_of([](auto& f) {
         // The builder writes no footer for version 1, so this newline is the sole octet after the
         // data.
         f.version = '\0';
         f.tail = "\n";
       }),
       "bytes after the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = parse_tzif(c.bytes);
    ASSERT_FALSE(zone.ok());
    // The exact text is compared, so a row cannot pass because its file was refused for some other
    // reason.
    EXPECT_EQ(zone.error(), c.error);
  }
}

TEST(Tzif, EveryCutOffFileFails) {
  auto with_records = new_york();
  with_records.leap_records = 2;
  with_records.indicators = true;
  for (const auto& file : {new_york('\0', ""), with_records}) {
    const std::string bytes = file.bytes();
    // Checked first, as a file that already fails whole would let every cut below pass for
    // nothing.
    ASSERT_TRUE(parse_tzif(bytes).ok());
    // Stops one short of the full size. One version 2 cut is at 51 octets, where the leading
    // version 1 block is complete: that block alone must not pass for the file.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      EXPECT_FALSE(parse_tzif(bytes.substr(0, size)).ok()) << "first " << size << " octets";
    }
  }
}

}  // namespace tzif_test
}  // namespace tessaron::temporal
