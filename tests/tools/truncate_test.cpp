/*
 * Checks the cutting of text to its leading whole lines under a line budget and a byte budget, and
 * the formatting of sizes. One table drives truncate_head through the boundary cases and compares
 * the full result, including the counts taken over the uncut input. A longer generated text then
 * tests the exact limit and one byte below it. The size table concentrates on the unit boundaries
 * and on rounding.
 */
#include "tools/util/truncate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tessaron::tools::util {
namespace truncate_test {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// One call and its expected result. Lines are counted as newlines plus one, so "a\n" has two and
// an empty input has one.
struct TruncateCase {
  const char* name;
  std::string input;
  std::size_t max_lines;
  std::size_t max_bytes;
  // Expected result, apart from max_lines/max_bytes/total_bytes (copied).
  std::string content;
  // Empty when nothing was cut; the expected truncated flag is derived from it.
  std::optional<TruncatedBy> truncated_by;
  std::size_t total_lines;
  std::size_t output_lines;
  // Counts the newline of each kept line although content drops the last one after a cut:
  // "a\nb\nc" cut to two lines gives the 3-byte "a\nb" but 4 output bytes.
  std::size_t output_bytes;
  // Set only when the byte budget rejects the first line; a line budget of zero leaves it false.
  bool first_line_exceeds_limit;
};

// A line fits only together with its newline: "abc\nd" keeps nothing at 3 bytes, "abc" at 4, and
// everything at 5 because the last line has no newline to pay for. When both budgets run out at
// the same line, the line budget is named as the cause. An empty input fits a byte budget of 0 but
// not a line budget of 0.
const TruncateCase kCases[] = {
    {"lines_budget", "a\nb\nc", 2, 100, "a\nb", TruncatedBy::Lines, 3, 2, 4, false},
    {"bytes_budget", "a\nb\nc", 10, 3, "a", TruncatedBy::Bytes, 3, 1, 2, false},
    {"first_line_too_long", "abc\nd", 10, 3, "", TruncatedBy::Bytes, 2, 0, 0, true},
    {"last_line_does_not_fit", "abc\nd", 10, 4, "abc", TruncatedBy::Bytes, 2, 1, 4, false},
    {"exact_fit_last_line_has_no_newline", "abc\nd", 10, 5, "abc\nd", std::nullopt, 2, 2, 5, false},
    {"trailing_newline_is_an_empty_last_line", "a\n", 10, 100, "a\n", std::nullopt, 2, 2, 2, false},
    {"trailing_newline_cut_by_lines", "a\n", 1, 100, "a", TruncatedBy::Lines, 2, 1, 2, false},
    {"zero_lines", "a\nb", 0, 100, "", TruncatedBy::Lines, 2, 0, 0, false},
    {"zero_lines_empty_input", "", 0, 100, "", TruncatedBy::Lines, 1, 0, 0, false},
    {"zero_lines_wins_over_zero_bytes", "abc", 0, 0, "", TruncatedBy::Lines, 1, 0, 0, false},
    {"both_budgets_at_same_line", "a\nb\nc", 1, 2, "a", TruncatedBy::Lines, 3, 1, 2, false},
    {"empty_input", "", 10, 0, "", std::nullopt, 1, 1, 0, false},
    {"empty_lines", "\n\n", 10, 100, "\n\n", std::nullopt, 3, 3, 2, false},
    {"carriage_returns_stay", "a\r\nb\r\n", 10, 3, "a\r", TruncatedBy::Bytes, 3, 1, 3, false},
    {"no_line_budget", "x\ny\nz", kNoLimit, 4, "x\ny", TruncatedBy::Bytes, 3, 2, 4, false},
    {"no_budgets", "x\ny\nz", kNoLimit, kNoLimit, "x\ny\nz", std::nullopt, 3, 3, 5, false},
    {"counts_lines_after_the_cut", "1\n2\n3\n4\n5\n6\n7\n", 2, 100, "1\n2", TruncatedBy::Lines, 8,
     2, 4, false},
    {"utf8_counts_bytes", "\xC3\xA9\xC3\xA9\n\xC3\xA9", 10, 5, "\xC3\xA9\xC3\xA9",
     TruncatedBy::Bytes, 2, 1, 5, false},
};

TEST(TruncateHeadTest, KeepsLeadingWholeLinesWithinBothBudgets) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TruncationResult expected;
    expected.content = c.content;
    expected.truncated = c.truncated_by.has_value();
    expected.truncated_by = c.truncated_by;
    expected.total_lines = c.total_lines;
    expected.total_bytes = c.input.size();
    expected.output_lines = c.output_lines;
    expected.output_bytes = c.output_bytes;
    expected.first_line_exceeds_limit = c.first_line_exceeds_limit;
    expected.max_lines = c.max_lines;
    expected.max_bytes = c.max_bytes;
    const TruncationResult got = truncate_head(c.input, c.max_lines, c.max_bytes);
    // The fields are compared one by one first so that a failure names the one that differs.
    EXPECT_EQ(got.content, expected.content);
    EXPECT_EQ(got.truncated_by, expected.truncated_by);
    EXPECT_EQ(got.total_lines, expected.total_lines);
    EXPECT_EQ(got.output_lines, expected.output_lines);
    EXPECT_EQ(got.output_bytes, expected.output_bytes);
    EXPECT_EQ(got.first_line_exceeds_limit, expected.first_line_exceeds_limit);
    EXPECT_TRUE(got == expected);  // and the remaining fields
  }
}

TEST(TruncateHeadTest, UntruncatedContentEqualsTheInput) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "line " + std::to_string(i) + "\n";
  // The budget equals the size exactly, which must not count as exceeding it. The 1001st line is
  // the empty one after the final newline.
  const auto r = truncate_head(input, kNoLimit, input.size());
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.content, input);
  EXPECT_EQ(r.total_lines, 1001u);
  EXPECT_EQ(r.output_bytes, input.size());

  const auto cut = truncate_head(input, kNoLimit, input.size() - 1);
  EXPECT_EQ(cut.truncated_by, TruncatedBy::Bytes);
  EXPECT_EQ(cut.output_lines, 999u);
  EXPECT_EQ(cut.total_lines, 1001u);
  EXPECT_EQ(cut.content + "\nline 999\n", input);
}

TEST(FormatSizeTest, WritesWholeBytesKibibytesOrTenthsOfMebibytes) {
  // Kibibytes are rounded down, so 1536 gives 1KB and 1048575 still gives 1023KB. Mebibytes are
  // rounded to the nearest tenth, with exact halves going to the even digit. There is no larger
  // unit, and the largest 64-bit value must round up to 2^44 MB without overflowing.
  struct Case {
    std::uint64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1KB"},
      {1536, "1KB"},
      {16384, "16KB"},
      {1048575, "1023KB"},
      {1048576, "1.0MB"},
      {1572864, "1.5MB"},
      {1310720, "1.2MB"},  // 1.25: halfway, to the even tenth
      {1835008, "1.8MB"},  // 1.75: halfway, to the even tenth
      {1310721, "1.3MB"},  // just above halfway
      {2097151, "2.0MB"},  // 1.99999... carries into the units
      {5ULL << 30, "5120.0MB"},
      {std::numeric_limits<std::uint64_t>::max(), "17592186044416.0MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.expected) << c.bytes;
}

}  // namespace truncate_test
}  // namespace tessaron::tools::util
