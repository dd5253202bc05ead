/*
 * Pins the built-in rule table by position, so that inserting, removing or reordering rows shows
 * up as a failure. Selected rows are compared field by field with a hand-written copy, while the
 * other tests check relations between rows: pairs, shared reasons and kinds that must not occur.
 * Row numbers count from 1, so row n is rules[n - 1] throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/policy/rules.h"

namespace tessaron::tools::policy {
namespace policy_rules_test {

using Kind = PolicyDecisionKind;

// Tool lists are compared as vectors, so their order counts: a rule listing "edit" before "write"
// would fail.
const std::vector<std::string> kWritten{"write", "edit"};
const std::vector<std::string> kRead{"read"};
const std::vector<std::string> kTerm{"run_process_terminal"};
const std::vector<std::string> kDirect{"run_process_direct"};

// The expected fields of one table row; number is its 1-based position and is also what a failure
// message shows.
struct Row {
  int number;
  RuleMatcher matcher;
  const char* pattern;  // nullptr for Any
  std::vector<std::string> tools;
  Kind decision;
  const char* reason;
};

// Rows checked one by one: the file rows, the low-risk row, one command pair
// and the catch-alls. The reasons carry an em dash (U+2014), written as bytes.
const std::vector<Row> kRows = {
    {1, RuleMatcher::PathGlob, "${workspace}/**", kWritten, Kind::Allow,
     "Allow writes inside the workspace"},
    {2, RuleMatcher::PathGlob, "~/.ssh/**", kWritten, Kind::Deny, "Protect SSH keys and config"},
    {8, RuleMatcher::PathGlob, "/etc/**", kWritten, Kind::Deny, "Protect system configuration"},
    {12, RuleMatcher::PathGlob, "C:/Windows/**", kWritten, Kind::Deny,
     "Protect Windows system directory"},
    {15, RuleMatcher::PathGlob, "~/.bash_profile", kWritten, Kind::Ask,
     "Shell config \xE2\x80\x94 confirm before modifying"},
    {17, RuleMatcher::PathGlob, "~/.npmrc", kWritten, Kind::Ask,
     "npm config (may contain tokens) \xE2\x80\x94 confirm before modifying"},
    {18, RuleMatcher::Any, nullptr, kWritten, Kind::Ask,
     "File outside workspace \xE2\x80\x94 confirm before modifying"},
    {19, RuleMatcher::PathGlob, "~/.ssh/id_*", kRead, Kind::Ask,
     "Reading SSH private keys \xE2\x80\x94 confirm first"},
    {21, RuleMatcher::PathGlob, "~/.tessaron/config.toml", kRead, Kind::Ask,
     "Reading tessaron configuration (may contain API keys) \xE2\x80\x94 confirm first"},
    {22, RuleMatcher::PathGlob, "~/.tessaron/hooks.json", kRead, Kind::Ask,
     "Reading tessaron hooks \xE2\x80\x94 confirm first"},
    {23, RuleMatcher::Any, nullptr, kRead, Kind::Allow, "Allow reading files by default"},
    {24,
     RuleMatcher::Any,
     nullptr,
     {"glob", "grep", "ls", "web_fetch", "web_search", "render_ui", "preview_file", "tool_search"},
     Kind::Allow,
     "Allow low-risk utility tools by default"},
    {27, RuleMatcher::CommandRegex, "(?i)^\\s*mkfs\\S*(\\s|$)", kTerm, Kind::Deny,
     "Block filesystem formatting"},
    {28, RuleMatcher::CommandRegex, "(?i)^\\s*mkfs\\S*(\\s|$)", kDirect, Kind::Deny,
     "Block filesystem formatting"},
    {35, RuleMatcher::CommandRegex, "(curl|wget)\\s+.*\\|\\s*(ba)?sh", kTerm, Kind::Deny,
     "Block piping remote content into shell"},
    {38, RuleMatcher::CommandRegex, "chmod\\s+(-\\w*)?R\\w*\\s+777\\s+/", kTerm, Kind::Deny,
     "Block recursive world-writable from root"},
    {39, RuleMatcher::Any, nullptr, kTerm, Kind::Ask,
     "Shell-style process execution \xE2\x80\x94 confirm before running"},
    {41,
     RuleMatcher::Any,
     nullptr,
     {"run_process_python"},
     Kind::Ask,
     "Managed Python process execution \xE2\x80\x94 confirm before running"},
};

TEST(BuiltinRules, SelectedRowsHoldTheirExactFields) {
  const auto rules = builtin_rules();
  // An ASSERT, because the indexing below would run past the end of a shorter table. Row 41, the
  // highest number in kRows, is the last element, rules[40].
  ASSERT_EQ(rules.size(), 41u);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.number);
    const auto& rule = rules[row.number - 1];
    EXPECT_EQ(rule.matcher, row.matcher);
    if (row.pattern == nullptr) {
      EXPECT_FALSE(rule.pattern.has_value());
    } else {
      // An optional without a value compares unequal to any string, so a missing pattern fails
      // here without being dereferenced.
      EXPECT_EQ(rule.pattern, std::string(row.pattern));
    }
    EXPECT_EQ(rule.tools, row.tools);
    EXPECT_EQ(rule.decision, row.decision);
    EXPECT_EQ(rule.reason, row.reason);
  }
}

TEST(BuiltinRules, CommandRowsArePairedThenTerminalOnly) {
  const auto rules = builtin_rules();
  // Pairs start at rows 25, 27, 29, 31 and 33. For first = 27, rules[26] is the terminal row 27
  // and rules[27] the direct row 28, which must share pattern and reason.
  for (int first = 25; first <= 33; first += 2) {
    SCOPED_TRACE(first);
    const auto& terminal = rules[first - 1];
    const auto& direct = rules[first];
    EXPECT_EQ(terminal.tools, kTerm);
    EXPECT_EQ(direct.tools, kDirect);
    EXPECT_EQ(terminal.pattern, direct.pattern);
    EXPECT_EQ(terminal.reason, direct.reason);
  }
  // This loop covers the paired rows again together with the terminal-only rows 35 to 38, and
  // checks the decision, which the loop above leaves out.
  for (int row = 25; row <= 38; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(rules[row - 1].matcher, RuleMatcher::CommandRegex);
    EXPECT_EQ(rules[row - 1].decision, Kind::Deny);
    if (row >= 35) {
      EXPECT_EQ(rules[row - 1].tools, kTerm);
      // rfind with position 0 tests only the start of the string: it returns 0 for a "(?i)" prefix
      // and npos otherwise. Case matters in row 38, for example, where "chmod -R 777 /" matches
      // but "chmod -r 777 /" does not.
      EXPECT_NE(rules[row - 1].pattern->rfind("(?i)", 0), 0u) << "rows 35-38 are case-sensitive";
    }
  }
}

// Row 15's text is fixed in kRows, so these equalities fix the reasons of rows 13 and 14 too. Row
// 16 has to start a different reason.
TEST(BuiltinRules, RowsThirteenToFifteenShareOneReason) {
  const auto rules = builtin_rules();
  EXPECT_EQ(rules[12].reason, rules[13].reason);
  EXPECT_EQ(rules[13].reason, rules[14].reason);
  EXPECT_NE(rules[15].reason, rules[14].reason);
}

// AskDangerous belongs to the engine's answers, not to the table: the terminal command rows say
// Deny, yet the engine reports their hits as AskDangerous with the row's reason. The tools check
// matters because other tests call tools.front(), which is undefined on an empty list.
TEST(BuiltinRules, NoRowCarriesAskDangerous) {
  for (const auto& rule : builtin_rules()) {
    EXPECT_NE(rule.decision, Kind::AskDangerous) << rule.reason;
    EXPECT_FALSE(rule.tools.empty()) << rule.reason;
  }
}

}  // namespace policy_rules_test
}  // namespace tessaron::tools::policy
