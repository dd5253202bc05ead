/*
 * Checks the policy engine's glob decisions against bash, used as an independent oracle. Each test
 * builds a small tree in a temporary directory, turns rule or grant patterns into absolute globs,
 * and lets bash list the files they hit. Those lists become the expected verdicts, which are then
 * compared with what evaluate_for_session answers for each file of the tree. HOME is process-wide
 * state that "~" rows depend on, so it has to point into the tree before patterns are expanded or
 * the engine is asked, and be put back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/policy/engine.h"
#include "tools/tool_places.h"

namespace tessaron::tools::policy {
namespace policy_glob_test {

namespace fs = std::filesystem;
using Kind = PolicyDecisionKind;
using nlohmann::json;

// The files bash lists for `pattern` (globstar, dotglob, nullglob), or none
// when bash cannot be run.
std::optional<std::set<std::string>> bash_glob(const std::string& pattern, bool nocase = false) {
  // The pattern stays unquoted in the for list so that bash expands it, which means it must hold
  // no single quote and no unescaped space. The -f test drops directories that "**" also lists,
  // and literal paths that do not exist, since nullglob removes only words with wildcards. The
  // final "true" makes the script succeed even when the last -f test fails.
  const std::string script = std::string("shopt -s globstar dotglob nullglob") +
                             (nocase ? " nocaseglob" : "") + "; for f in " + pattern +
                             "; do [ -f \"$f\" ] && printf \"%s\\n\" \"$f\"; done; true";
  // popen hands this to sh; the single quotes keep sh from expanding $f or the globs before bash
  // sees them.
  const std::string command = "bash -c '" + script + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // As the script itself ends in success, a non-zero status means that bash did not run it. A
  // pattern without hits is different: it gives an empty set, not nullopt.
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
  // Symbolic links in the temporary path are resolved first, because bash's output and the paths
  // given to the engine are matched as plain strings.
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
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved_home =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("HOME", home.c_str(), 1);

  // file -> (kind, reason) as predicted from bash.
  std::map<std::string, std::pair<Kind, std::string>> predicted;
  const auto rules = builtin_rules();
  // The flags select one kind of row per call: (true, false) takes the Deny rows, (false, true)
  // the Allow rows, and (false, false) those that are neither. With want_deny set, want_allow is
  // not looked at.
  const auto pass = [&](bool want_deny, bool want_allow) {
    for (const auto& rule : rules) {
      // Rows without a glob are skipped before the pattern is dereferenced. The catch-all for
      // writes is therefore not predicted here; it shows up as a file missing from the map.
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
      // emplace keeps an existing entry, so the first pass to hit a file settles its verdict. The
      // order of the three calls below is thus the precedence being tested.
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
    const auto d = engine.evaluate_for_session("write", ::tessaron::tools::places_of("write"),
                                               {{"file_path", path}}, "s", ws, ws);
    const auto it = predicted.find(path);
    // Other Ask rows give the same kind as the catch-all, so only the reason shows which row
    // decided.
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
    // A HOME that was absent is removed again, not left as an empty string.
    unsetenv("HOME");
  }
}

// HOME for the life of one test.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* saved = std::getenv("HOME")) saved_ = saved;
    setenv("HOME", home.c_str(), 1);
  }
  // Being a destructor, this also runs when a failed ASSERT returns early from the test body.
  ~ScopedHome() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at construction.
  std::optional<std::string> saved_;
};

// Creates each file below root and returns the full paths in the order given. Names must be
// relative, since an absolute one would replace root in the join. Each stream is a temporary,
// closed at the end of its statement, so the files are on disk before anything looks for them.
std::vector<std::string> make_files(const fs::path& root, const std::vector<std::string>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files) {
    fs::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "x";
    paths.push_back((root / f).string());
  }
  return paths;
}

// The read rows fold case on both sides, like bash with nocaseglob (the
// differing letters here lie in the wildcard's component): their files ask,
// every other file is read freely.
TEST(PolicyGlob, ReadDecisionsAgreeWithCaseFoldedBashGlobs) {
  test::TempDir dir("policy-glob-read");
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  const auto paths =
      make_files(root, {"home/.ssh/id_rsa", "home/.ssh/ID_ED25519", "home/.ssh/config",
                        "home/.ssh/known_hosts", "home/.aws/credentials", "home/.aws/config",
                        "home/.ssh/sub/id_x", "home/id_rsa"});
  ScopedHome scoped(home);
  std::map<std::string, std::string> asking;  // file -> reason
  for (const auto& rule : builtin_rules()) {
    if (rule.matcher != RuleMatcher::PathGlob || rule.tools.front() != "read") continue;
    // Here "~" is expanded by the policy code's own helper, so this test compares matching, not
    // tilde expansion.
    const auto hits = bash_glob(expand_tilde(*rule.pattern), /*nocase=*/true);
    ASSERT_TRUE(hits.has_value()) << "bash not available";
    for (const auto& hit : *hits) asking.emplace(hit, rule.reason);
  }
  // "~/.ssh/id_*" gives two files, id_rsa and, by case folding, ID_ED25519; another read row gives
  // the third. "home/.ssh/sub/id_x" stays out because "*" does not cross a slash.
  ASSERT_EQ(asking.size(), 3u);
  PolicyEngine engine;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto d = engine.evaluate_for_session("read", ::tessaron::tools::places_of("read"),
                                               {{"file_path", path}}, "s", std::nullopt, root);
    if (const auto it = asking.find(path); it != asking.end()) {
      EXPECT_EQ(d.kind, Kind::Ask);
      EXPECT_EQ(d.reason, it->second);
    } else {
      EXPECT_EQ(d.kind, Kind::Allow);
    }
  }
}

// Path text put into a pattern is literal: a workspace "ws[1]" and a grant
// for a file named "*" list, in bash, exactly the files the engine lets
// through.
TEST(PolicyGlob, EscapedPathTextAgreesWithBash) {
  test::TempDir dir("policy-glob-escape");
  const fs::path root = fs::canonical(dir.path());
  const auto paths = make_files(root, {"ws[1]/a", "ws[1]/b/c", "ws1/a", "d/*", "d/x", "d/[*]"});
  const fs::path ws = root / "ws[1]";

  const auto in_workspace = bash_glob(expand_workspace("${workspace}/**", ws.string()));
  ASSERT_TRUE(in_workspace.has_value()) << "bash not available";
  EXPECT_EQ(in_workspace->size(), 2u);
  const std::string star = (root / "d" / "*").string();
  const json star_args{{"file_path", star}};
  PolicyEngine engine;
  // The pattern comes from the engine's own judgement of a write to the file named "*", made
  // before any grant exists.
  const std::string grant =
      engine
          .evaluate_for_session("write", ::tessaron::tools::places_of("write"), star_args, "s", ws,
                                root)
          .judged.grant_pattern()
          .value();
  const auto granted = bash_glob(grant);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(*granted, std::set<std::string>{star});

  engine.grant_session("s", "write", grant, Kind::Allow);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto d = engine.evaluate_for_session("write", ::tessaron::tools::places_of("write"),
                                               {{"file_path", path}}, "s", ws, root);
    const bool allowed = in_workspace->contains(path) || granted->contains(path);
    EXPECT_EQ(d.kind, allowed ? Kind::Allow : Kind::Ask);
  }
}

}  // namespace policy_glob_test
}  // namespace tessaron::tools::policy
