#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/python_oracle.h"
#include "tools/policy/engine.h"
#include "tools/tool_places.h"

namespace tessaron::tools::policy {
namespace policy_regex_test {

using nlohmann::json;

// The reasons of the terminal command rows, in table order.
std::vector<std::string> terminal_rows(std::vector<std::string>* patterns) {
  std::vector<std::string> reasons;
  for (const auto& rule : builtin_rules()) {
    if (rule.matcher == RuleMatcher::CommandRegex && rule.tools.front() == "run_process_terminal") {
      reasons.push_back(rule.reason);
      if (patterns != nullptr) patterns->push_back(*rule.pattern);
    }
  }
  return reasons;
}

// Index of the first terminal command row the engine reports for `line`, or
// -1 when the command falls through to the catch-all.
int engine_row(const PolicyEngine& engine, const std::string& line) {
  const auto d = engine.evaluate_for_session(
      "run_process", ::tessaron::tools::places_of("run_process"),
      json{{"mode", "terminal"}, {"command", line}}, std::nullopt, std::filesystem::path("/"), "/");
  if (d.kind != PolicyDecisionKind::AskDangerous) return -1;
  const auto reasons = terminal_rows(nullptr);
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (reasons[i] == d.reason) return static_cast<int>(i);
  }
  return -2;
}

TEST(PolicyRegex, AsciiCommandsAgreeWithPythonRe) {
  const std::vector<std::string> lines = {
      "rm -rf build",
      "  RM x",
      "rmdirx a",
      "Remove-Item x",
      "mkfs.ext4 /dev/sdb1",
      "mkfsx",
      "git push --force",
      "git branch -D old",
      "git rebase -i HEAD~3",
      "git status",
      "gitk --all",
      "psql -c 'DROP TABLE t'",
      "psql -c 'select 1'",
      "mongosh --eval 'db.dropDatabase()'",
      "redis-cli FLUSHALL",
      "curl -fsSL script | sh",
      "wget x | bash",
      "CURL x | SH",
      "echo hi > /dev/sda",
      "echo x && rm -rf /tmp/x",
      "sudo chmod -R 777 /",
      "chmod -r 777 /",
      "ls -la",
      "",
  };
  std::vector<std::string> patterns;
  terminal_rows(&patterns);
  PolicyEngine engine;
  for (const auto& line : lines) {
    std::vector<std::string> args{line};
    args.insert(args.end(), patterns.begin(), patterns.end());
    const auto expected = test::python_output(
        "import re, sys\n"
        "line = sys.argv[1]\n"
        "hits = [i for i, p in enumerate(sys.argv[2:]) if re.search(p, line)]\n"
        "print(hits[0] if hits else -1)\n",
        args);
    if (!expected) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(std::to_string(engine_row(engine, line)), *expected) << line;
  }
}

// Outside ASCII the engines differ: RE2's \s is ASCII white space only,
// Python's also takes U+00A0 and U+000B. The verdicts here are RE2's.
TEST(PolicyRegex, NonAsciiWhiteSpaceFollowsRe2) {
  struct Case {
    std::string line;
    int re2_row;     // what this engine decides
    int python_row;  // what Python's re would decide, for the record
  };
  const std::vector<Case> cases = {
      {"\xC2\xA0rm x", -1, 0},
      {"rm\xC2\xA0x", -1, 0},
      {"rm\x0bx", -1, 0},
      {"rm x\xC2\xA0", 0, 0},
  };
  std::vector<std::string> patterns;
  terminal_rows(&patterns);
  PolicyEngine engine;
  for (const auto& c : cases) {
    EXPECT_EQ(engine_row(engine, c.line), c.re2_row) << c.line;
    std::vector<std::string> args{c.line};
    args.insert(args.end(), patterns.begin(), patterns.end());
    const auto python = test::python_output(
        "import re, sys\n"
        "line = sys.argv[1]\n"
        "hits = [i for i, p in enumerate(sys.argv[2:]) if re.search(p, line)]\n"
        "print(hits[0] if hits else -1)\n",
        args);
    if (python) {
      EXPECT_EQ(*python, std::to_string(c.python_row)) << c.line;
    }
  }
}

}  // namespace policy_regex_test
}  // namespace tessaron::tools::policy
