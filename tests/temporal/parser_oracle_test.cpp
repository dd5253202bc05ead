// The parser against GNU date (TZ=UTC0) as an independent oracle, for the
// phrases whose readings are declared equal: N days/weeks/hours/minutes ago
// and later, tomorrow and yesterday (written after the reference), and, at
// the reference set by faketime, weekday names, bare and after "this" (the
// nearest one from today on) and "last" (the latest one before today), and
// "tomorrow 15:00". Not compared: month and year steps from a month's end
// (GNU rolls January 31 plus one month into March) and "next Friday" (GNU
// means the next one after today).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "temporal/natural_time_parser.h"
#include "temporal/resolution.h"
#include "temporal/scripted_time_parser.h"

namespace tessaron::temporal {
namespace parser_oracle_test {

using test::local_at;

struct Reference {
  std::string text;  // "2025-03-15 09:30:00"
  LocalDateTime local;
};

const std::vector<Reference> kReferences = {
    {"2025-03-15 09:30:00", local_at(2025, 3, 15, 9, 30)},   // Saturday
    {"2025-03-16 10:00:00", local_at(2025, 3, 16, 10, 0)},   // Sunday
    {"2025-01-31 12:00:00", local_at(2025, 1, 31, 12, 0)},   // month end
    {"2024-02-29 08:00:00", local_at(2024, 2, 29, 8, 0)},    // leap day
    {"2024-12-30 10:00:00", local_at(2024, 12, 30, 10, 0)},  // ISO week 1 of 2025
    {"2025-12-31 23:30:00", local_at(2025, 12, 31, 23, 30)},
};

// The lines GNU date prints for the lines of `input`, one per line.
std::vector<std::string> gnu_date(const std::string& prefix,
                                  const std::vector<std::string>& input) {
  test::TempDir dir("oracle");
  std::string content;
  for (const auto& line : input) content += line + "\n";
  test::write_file(dir / "in.txt", content);
  const std::string command =
      prefix + " date -f '" + (dir / "in.txt").string() + "' '+%Y-%m-%d %H:%M' 2>&1";
  std::vector<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    std::string line(buffer.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  EXPECT_EQ(out.size(), input.size()) << command;
  return out;
}

// The parser's single entity for `text`, as "YYYY-MM-DD HH:MM" or only the
// date when `date_only`.
std::string ours(const std::string& text, const Reference& reference, bool date_only) {
  const auto entities = default_time_parser().parse(text, ParserLocale::kEn,
                                                    {reference.local, std::chrono::seconds{0}});
  if (entities.size() != 1 || entities[0].body != text) return "no single entity";
  const auto& at = std::get<OffsetDateTime>(std::get<TimeInstant>(entities[0].value).value).local;
  return date_only ? format_date(at) : format_date(at) + " " + format_time(at);
}

TEST(ParserOracle, OffsetsAgreeWithGnuDate) {
  const std::vector<std::string> units = {"day", "week", "hour", "minute"};
  const std::vector<int> counts = {1, 3, 12, 45, 400};
  for (const Reference& reference : kReferences) {
    SCOPED_TRACE(reference.text);
    std::vector<std::string> phrases;  // ours
    std::vector<std::string> input;    // GNU's, after the reference
    for (const auto& unit : units) {
      for (int n : counts) {
        const std::string amount = std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
        phrases.push_back(amount + " ago");
        input.push_back(reference.text + " " + amount + " ago");
        phrases.push_back(amount + " later");
        input.push_back(reference.text + " " + amount);
        phrases.push_back("in " + amount);
        input.push_back(reference.text + " " + amount);
      }
    }
    const auto expected = gnu_date("TZ=UTC0", input);
    ASSERT_EQ(expected.size(), phrases.size());
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      EXPECT_EQ(ours(phrases[i], reference, false), expected[i]) << phrases[i];
    }
  }
}

TEST(ParserOracle, DaysAndWeekdaysAgreeWithGnuDate) {
  for (const Reference& reference : kReferences) {
    SCOPED_TRACE(reference.text);
    // Day words after the reference: only the date is compared (ours is the
    // whole day, GNU keeps the reference's clock time).
    const auto days =
        gnu_date("TZ=UTC0", {reference.text + " tomorrow", reference.text + " yesterday"});
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(ours("tomorrow", reference, true), days[0].substr(0, 10));
    EXPECT_EQ(ours("yesterday", reference, true), days[1].substr(0, 10));

    // Weekday names and "tomorrow 15:00" at the reference set by faketime.
    std::vector<std::string> weekdays = {"mon", "fri"};
    for (const char* name :
         {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"}) {
      for (const char* shift : {"", "this ", "last "})
        weekdays.push_back(shift + std::string(name));
    }
    std::vector<std::string> input = weekdays;
    input.push_back("tomorrow 15:00");
    const auto expected = gnu_date("TZ=UTC0 faketime '" + reference.text + "'", input);
    ASSERT_EQ(expected.size(), input.size());
    for (std::size_t i = 0; i < weekdays.size(); ++i) {
      EXPECT_EQ(ours(weekdays[i], reference, true), expected[i].substr(0, 10)) << weekdays[i];
    }
    EXPECT_EQ(ours("tomorrow 15:00", reference, false), expected.back());
  }
}

}  // namespace parser_oracle_test
}  // namespace tessaron::temporal
