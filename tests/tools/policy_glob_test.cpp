#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/policy/engine.h"

namespace tessaron::tools::policy {
namespace {

namespace fs = std::filesystem;
using Kind = PolicyDecisionKind;

// The files bash lists for `pattern` (globstar, dotglob, nullglob), or none
// when bash cannot be run.
std::optional<std::set<std::string>> bash_glob(const std::string& pattern) {
  const std::string script = "shopt -s globstar dotglob nullglob; for f in " + pattern +
                             "; do [ -f \"$f\" ] && printf \"%s\\n\" \"$f\"; done; true";
  const std::string command = "bash -c '" + script + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  std::set<std::string> files;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) files.insert(line);
  return files;
}

// Every write/edit row under "~" or "${workspace}", expanded and globbed by
// bash over a small tree, predicts the decision of a write of each file:
// deny rows first, then the workspace row, then the ask rows, then row 18.
TEST(PolicyGlob, WriteDecisionsAgreeWithBashGlobs) {
  test::TempDir dir("policy-glob");
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  const fs::path ws = root / "ws";
  const std::vector<std::string> files = {"home/.ssh/id_rsa",
                                          "home/.ssh/sub/k",
                                          "home/.aws/credentials",
                                          "home/.bashrc",
                                          "home/.gitconfig",
                                          "home/.kube/config",
                                          "home/.config/gcloud/a",
                                          "home/x",
                                          "ws/a",
                                          "ws/b/c",
                                          "ws/.hid",
                                          "home/.npmrc",
                                          "home/.sshx",
                                          "home/.config/other"};
  for (const auto& f : files) {
    fs::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "x";
  }
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("HOME", home.c_str(), 1);

  // file -> (kind, reason) as predicted from bash.
  std::map<std::string, std::pair<Kind, std::string>> predicted;
  const auto rules = builtin_rules();
  const auto pass = [&](bool want_deny, bool want_allow) {
    for (const auto& rule : rules) {
      if (rule.matcher != RuleMatcher::PathGlob || rule.tools.front() != "write") continue;
      if ((rule.decision == Kind::Deny) != want_deny) continue;
      if (!want_deny && (rule.decision == Kind::Allow) != want_allow) continue;
      const std::string& p = *rule.pattern;
      std::string expanded;
      if (p.starts_with("~")) {
        expanded = home.string() + p.substr(1);
      } else if (p.starts_with("${workspace}")) {
        expanded = ws.string() + p.substr(12);
      } else {
        continue;  // absolute system directories: nothing of the tree lies there
      }
      const auto hits = bash_glob(expanded);
      ASSERT_TRUE(hits.has_value()) << "bash not available";
      for (const auto& hit : *hits)
        predicted.emplace(hit, std::make_pair(rule.decision, rule.reason));
    }
  };
  pass(true, false);
  pass(false, true);
  pass(false, false);
  // An oracle that lists nothing would make every file "outside the workspace".
  ASSERT_FALSE(predicted.empty());

  PolicyEngine engine;
  for (const auto& f : files) {
    const std::string path = (root / f).string();
    SCOPED_TRACE(f);
    const auto d = engine.evaluate_for_session("write", {{"file_path", path}}, "s", ws, ws);
    const auto it = predicted.find(path);
    if (it == predicted.end()) {
      EXPECT_EQ(d.kind, Kind::Ask);
      EXPECT_EQ(d.reason, "File outside workspace \xE2\x80\x94 confirm before modifying");
    } else {
      EXPECT_EQ(d.kind, it->second.first);
      EXPECT_EQ(d.reason, it->second.second);
    }
  }
  if (saved_home) {
    setenv("HOME", saved_home->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace tessaron::tools::policy
