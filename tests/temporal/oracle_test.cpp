// The calendar arithmetic, the ISO week buckets and the zone offsets checked
// against Python's calendar, datetime and zoneinfo (tests/temporal/oracle.py).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/python.h"
#include "temporal/calendar_compute.h"
#include "temporal/resolution.h"
#include "temporal/time_zone.h"

namespace tessaron::temporal {
namespace oracle_test {

// The oracle's lines for `mode`, each split at spaces.
std::vector<std::vector<std::string>> oracle_rows(const std::string& mode) {
  const std::string command =
      std::string(test::kPython) + " '" TESSARON_TEMPORAL_ORACLE "' " + mode;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // When the pipe can't be opened the result is no rows, and the size assertion in each calling
  // test then fails instead of its loop passing over nothing.
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A failed run is recorded but doesn't stop the split, so the rows printed before the failure
  // are still returned.
  EXPECT_EQ(status, 0) << command;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string word;
  for (char c : output) {
    if (c != ' ' && c != '\n') {
      word.push_back(c);
      continue;
    }
    // Empty words are skipped, so repeated spaces don't make empty cells. A row is stored only at
    // a newline, so a last line without one would be dropped.
    if (!word.empty()) row.push_back(std::move(word));
    // A moved-from string holds an unspecified value, so it is cleared before it is filled again;
    // the same goes for the row below.
    word.clear();
    if (c == '\n') {
      rows.push_back(std::move(row));
      row.clear();
    }
  }
  return rows;
}

std::string text_of(const std::optional<std::chrono::year_month_day>& date) {
  if (!date) return "none";
  return format_date(LocalDateTime{std::chrono::local_days{*date}});
}

// "YYYY-MM-DD" at midnight.
LocalDateTime parse_date(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%u-%u", &y, &m, &d), 3) << text;
  using namespace std::chrono;
  return LocalDateTime{local_days{year{y} / month{m} / day{d}}};
}

TEST(TemporalOracle, NthWeekdayOfEveryMonth1900To2100) {
  const auto rows = oracle_rows("nth");
  // 1900 to 2100 inclusive is 201 years, which makes 101304 rows. The exact count stops a
  // shortened oracle output from passing.
  ASSERT_EQ(rows.size(), 201u * 12 * 7 * 6);
  int failures = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const auto got = text_of(nth_weekday_of_month(std::stoi(row[0]), std::stoul(row[1]),
                                                  std::stoul(row[2]), std::stoll(row[3])));
    // The counter grows only on a mismatch, because && evaluates it second. The first ten are
    // printed, and the total is checked after the loop.
    if (got != row[4] && ++failures <= 10) {
      ADD_FAILURE() << row[0] << "-" << row[1] << " weekday " << row[2] << " ordinal " << row[3]
                    << ": got " << got << ", expected " << row[4];
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(TemporalOracle, IsoWeekBuckets) {
  const auto rows = oracle_rows("isoweek");
  ASSERT_GT(rows.size(), 30000u);
  int failures = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const LocalDateTime a = parse_date(row[0]);
    // The second date is taken at 23:00 and the first at midnight, so the bucket has to follow the
    // date and not the clock time.
    const LocalDateTime b = parse_date(row[1]) + std::chrono::hours{23};
    const bool same = row[2] == "1";
    // Both argument orders must agree with the oracle; a pair that fails either way counts once.
    if (same_temporal_bucket(a, b, Grain::kWeek) != same ||
        same_temporal_bucket(b, a, Grain::kWeek) != same) {
      if (++failures <= 10) ADD_FAILURE() << row[0] << " " << row[1] << " expected " << row[2];
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(TemporalOracle, ZoneOffsetsGapsAndFolds) {
  const auto rows = oracle_rows("zones");
  ASSERT_GT(rows.size(), 10000u);
  int failures = 0;
  int ambiguous = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const auto r = fixed_offset_datetime(row[0], row[1]);
    std::string got;
    if (r.ok()) {
      got = std::to_string(r->offset.count());
    } else if (r.error() == "ambiguous local datetime " + row[1] + " for timezone " + row[0]) {
      got = "ambiguous";
      ++ambiguous;
    } else {
      got = r.error();
    }
    if (got != row[2] && ++failures <= 10) {
      ADD_FAILURE() << row[0] << " " << row[1] << ": got " << got << ", expected " << row[2];
    }
  }
  EXPECT_EQ(failures, 0);
  // Ensures that repeated local times were really met, since zero failures alone wouldn't show it.
  EXPECT_GT(ambiguous, 100);
}

}  // namespace oracle_test
}  // namespace tessaron::temporal
