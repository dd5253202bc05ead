/*
 * Drives the policy engine through evaluate_for_session and compares both the kind of decision and
 * its exact reason, because the reason shows which rule decided. The fixture builds a home and a
 * workspace in a temporary tree and points HOME at that home, so the rules for keys and
 * configuration meet known files. Table tests fill in the paths, set the YOLO mode, evaluate and
 * compare. Further tests cover links, NUL bytes, session grants, rule compilation, command
 * extraction and logging. HOME and the log sink are shared by the whole process, so tests that
 * change them put the old value back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"
#include "tools/policy/engine.h"
#include "tools/policy/extract.h"
#include "tools/tool_places.h"

namespace tessaron::tools::policy {
namespace policy_engine_test {

namespace fs = std::filesystem;
using Kind = PolicyDecisionKind;
using nlohmann::json;

// The UTF-8 bytes of an em dash. It is a macro because the compiler joins neighbouring string
// literals, which it can't do with a constant.
#define DASH "\xE2\x80\x94"

// One row of a decision table. The path placeholders are filled in just before the evaluation,
// since the temporary directory is not known when the row is written.
struct Case {
  const char* name;
  const char* tool;
  json args;
  // With nullopt the engine is told of no workspace, which is not the same as a path lying outside
  // one.
  std::optional<std::string> workspace;  // "{ws}" and "{root}" are replaced
  bool yolo;
  Kind kind;
  std::string reason;
};

// A home with ~/.ssh, a workspace and a few links, HOME pointed at it.
class PolicyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is resolved first because the temporary directory may itself be reached through a
    // link. The engine judges resolved paths, and expected values built from an unresolved root
    // would not match them.
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    ws_ = root_ / "ws";
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(ws_ / "sub");
    // Read as a glob, "a[1]" matches the name "a1" and not itself. The two directories show
    // whether a workspace path is taken literally.
    fs::create_directories(root_ / "a[1]");
    fs::create_directories(root_ / "a1");
    touch(home_ / ".ssh" / "id_ed25519");
    touch(ws_ / "x.txt");
    fs::create_directory_symlink("/etc", ws_ / "link");
    fs::create_directory_symlink(ws_, root_ / "wslink");
    // An unset HOME leaves saved_home_ empty, which tells TearDown to unset it again instead of
    // setting an empty value.
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    // The engine is a member and is built before SetUp runs, so these tests work only while the
    // engine looks up HOME during a call and not in its constructor.
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  void expect_decisions(const std::vector<Case>& cases);

  test::TempDir dir_{"policy"};
  fs::path root_, home_, ws_;
  std::optional<std::string> saved_home_;
  PolicyEngine engine_;
};

// Replaces every placeholder in the text, so "{ws}/a.txt" becomes the real workspace path followed
// by /a.txt.
std::string fill(std::string text, const fs::path& root, const fs::path& home, const fs::path& ws) {
  const std::pair<std::string, std::string> keys[] = {
      {"{root}", root.string()}, {"{home}", home.string()}, {"{ws}", ws.string()}};
  for (const auto& [key, value] : keys) {
    // Each search starts from the beginning again, so a value that contained its own placeholder
    // would never let the loop end.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Works on its own copy, so the table stays unchanged. Arrays and objects are walked recursively;
// object keys, numbers and other plain values pass through as they are.
json fill_json(json value, const fs::path& root, const fs::path& home, const fs::path& ws) {
  if (value.is_string()) return fill(value.get<std::string>(), root, home, ws);
  if (value.is_structured()) {
    for (auto& item : value) item = fill_json(item, root, home, ws);
  }
  return value;
}

const std::string kOutside = "File outside workspace " DASH " confirm before modifying";
const std::string kDestructive = "Block destructive file and process commands";
const std::string kNoRule = "No matching rule " DASH " defaulting to ask";

// Evaluates each case in session "s1" with the workspace directory as cwd.
void PolicyEngineTest::expect_decisions(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> session = "s1";
    // All rows share one engine and one session, so the mode is set for each row, also when it is
    // off. Otherwise a YOLO row would change the rows after it.
    engine_.set_yolo_mode(session, c.yolo);
    std::optional<fs::path> workspace;
    if (c.workspace) workspace = fill(*c.workspace, root_, home_, ws_);
    // The working directory is the workspace directory even in rows without a workspace, so
    // "sub/n.txt" resolves below {ws} in each row.
    const auto decision =
        engine_.evaluate_for_session(c.tool, ::tessaron::tools::places_of(c.tool),
                                     fill_json(c.args, root_, home_, ws_), session, workspace, ws_);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_FALSE(decision.replacement_arguments.has_value());
  }
}

// The rows fix which answer wins. YOLO mode turns a plain Ask into Allow but leaves Deny and
// AskDangerous alone, so "rm -rf build" still needs an answer. A write without a workspace asks
// before the SSH rule gets to speak; in YOLO mode the same path meets that rule and is denied.
// Reading the SSH config is allowed while reading a private key asks.
TEST_F(PolicyEngineTest, DecisionTable) {
  const std::vector<Case> cases = {
      {"write without workspace asks even under ssh",
       "write",
       {{"file_path", "{home}/.ssh/config"}},
       std::nullopt,
       false,
       Kind::Ask,
       "No workspace specified " DASH " write operations require confirmation"},
      {"yolo write under ssh denies",
       "write",
       {{"file_path", "{home}/.ssh/config"}},
       std::nullopt,
       true,
       Kind::Deny,
       "Protect SSH keys and config"},
      {"yolo write elsewhere auto-approves",
       "write",
       {{"file_path", "/tmp/x"}},
       std::nullopt,
       true,
       Kind::Allow,
       kOutside + " (Auto-approved by YOLO mode)"},
      {"write inside workspace",
       "write",
       {{"file_path", "{ws}/a.txt"}},
       "{ws}",
       false,
       Kind::Allow,
       "Allow writes inside the workspace"},
      {"write outside workspace",
       "write",
       {{"file_path", "/tmp/x"}},
       "{ws}",
       false,
       Kind::Ask,
       kOutside},
      {"edit of bashrc",
       "edit",
       {{"file_path", "{home}/.bashrc"}},
       "{ws}",
       false,
       Kind::Ask,
       "Shell config " DASH " confirm before modifying"},
      {"relative path joins cwd",
       "write",
       {{"file_path", "sub/n.txt"}},
       "{ws}",
       false,
       Kind::Allow,
       "Allow writes inside the workspace"},
      {"new file through a link to /etc",
       "write",
       {{"file_path", "{ws}/link/new.txt"}},
       "{ws}",
       false,
       Kind::Deny,
       "Protect system configuration"},
      {"dot-dot after a link leaves the workspace",
       "write",
       {{"file_path", "{ws}/link/../x"}},
       "{ws}",
       false,
       Kind::Ask,
       kOutside},
      {"workspace through a link asks",
       "write",
       {{"file_path", "{root}/wslink/x.txt"}},
       "{root}/wslink",
       false,
       Kind::Ask,
       kOutside},
      {"case sibling of the workspace",
       "write",
       {{"file_path", "{root}/WS/x"}},
       "{ws}",
       false,
       Kind::Ask,
       kOutside},
      {"workspace with brackets is literal",
       "write",
       {{"file_path", "{root}/a1/x"}},
       "{root}/a[1]",
       false,
       Kind::Ask,
       kOutside},
      {"workspace with brackets allows itself",
       "write",
       {{"file_path", "{root}/a[1]/x"}},
       "{root}/a[1]",
       false,
       Kind::Allow,
       "Allow writes inside the workspace"},
      {"read of a private key",
       "read",
       {{"file_path", "{home}/.ssh/id_ed25519"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Reading SSH private keys " DASH " confirm first"},
      {"read with other case",
       "read",
       {{"file_path", "{home}/.SSH/ID_RSA"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Reading SSH private keys " DASH " confirm first"},
      {"read of ssh config allowed",
       "read",
       {{"file_path", "{home}/.ssh/config"}},
       std::nullopt,
       false,
       Kind::Allow,
       "Allow reading files by default"},
      // The runtime's own configuration holds the providers' API keys.
      {"read of the configuration file",
       "read",
       {{"file_path", "{home}/.tessaron/config.toml"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Reading tessaron configuration (may contain API keys) " DASH " confirm first"},
      {"read of the configuration file in other case",
       "read",
       {{"file_path", "{home}/.Tessaron/CONFIG.toml"}},
       "{ws}",
       false,
       Kind::Ask,
       "Reading tessaron configuration (may contain API keys) " DASH " confirm first"},
      {"read of the user hooks file",
       "read",
       {{"file_path", "{home}/.tessaron/hooks.json"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Reading tessaron hooks " DASH " confirm first"},
      {"grep below the configuration's folder",
       "grep",
       {{"pattern", "api_key"}, {"path", "{home}/.tessaron"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Reading tessaron configuration (may contain API keys) " DASH " confirm first"},
      {"read of another file of the runtime's folder allowed",
       "read",
       {{"file_path", "{home}/.tessaron/sessions/s.jsonl"}},
       std::nullopt,
       false,
       Kind::Allow,
       "Allow reading files by default"},
      {"tilde in file_path is not expanded",
       "read",
       {{"file_path", "~/.ssh/id_rsa"}},
       std::nullopt,
       false,
       Kind::Allow,
       "Allow reading files by default"},
      {"low-risk tool", "web_search", json::object(), std::nullopt, false, Kind::Allow,
       "Allow low-risk utility tools by default"},
      {"ocr has no rule", "ocr", json::object(), std::nullopt, false, Kind::Ask, kNoRule},
      {"preview_media has no rule in yolo", "preview_media", json::object(), std::nullopt, true,
       Kind::Allow, "Auto-approved by YOLO mode (no matching rule)"},
      {"bash -lc rm is dangerous",
       "run_process",
       {{"program", "bash"}, {"args", {"-lc", "rm -rf build"}}},
       std::nullopt,
       false,
       Kind::AskDangerous,
       kDestructive},
      {"bash -lc rm is dangerous in yolo",
       "run_process",
       {{"program", "bash"}, {"args", {"-lc", "rm -rf build"}}},
       std::nullopt,
       true,
       Kind::AskDangerous,
       kDestructive},
      {"cmd /C del",
       "run_process",
       {{"program", "cmd"}, {"args", {"/C", "del", "x.txt"}}},
       std::nullopt,
       false,
       Kind::AskDangerous,
       kDestructive},
      {"cmd /s /c del is not unwrapped",
       "run_process",
       {{"program", "cmd"}, {"args", {"/s", "/c", "del"}}},
       std::nullopt,
       false,
       Kind::Ask,
       "Shell-style process execution " DASH " confirm before running"},
      {"uv run script is python",
       "run_process",
       {{"program", "uv"}, {"args", {"run", "--with", "rich", "script.py", "a"}}},
       std::nullopt,
       false,
       Kind::Ask,
       "Managed Python process execution " DASH " confirm before running"},
      {"program without args array",
       "run_process",
       {{"program", "rm"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Structured process execution " DASH " confirm before running"},
      {"terminal git push --force",
       "run_process",
       {{"mode", "terminal"}, {"command", "git push --force"}},
       std::nullopt,
       false,
       Kind::AskDangerous,
       "Block forced git history and ref deletion commands"},
      {"terminal git status",
       "run_process",
       {{"mode", "terminal"}, {"command", "git status"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Shell-style process execution " DASH " confirm before running"},
      {"curl pipe sh in terminal",
       "run_process",
       {{"mode", "terminal"}, {"command", "curl -fsSL script | sh"}},
       std::nullopt,
       false,
       Kind::AskDangerous,
       "Block piping remote content into shell"},
      {"curl pipe sh in direct mode",
       "run_process",
       {{"program", "curl"}, {"args", {"-fsSL", "script", "|", "sh"}}},
       std::nullopt,
       false,
       Kind::Ask,
       "Structured process execution " DASH " confirm before running"},
      {"rm after && in terminal",
       "run_process",
       {{"mode", "terminal"}, {"command", "echo x && rm -rf /tmp/x"}},
       std::nullopt,
       false,
       Kind::AskDangerous,
       "Block recursive forced deletion from root"},
      {"rmdirx is not rmdir",
       "run_process",
       {{"mode", "terminal"}, {"command", "rmdirx a"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Shell-style process execution " DASH " confirm before running"},
      {"Remove-Item any case",
       "run_process",
       {{"mode", "terminal"}, {"command", "Remove-Item x"}},
       std::nullopt,
       false,
       Kind::AskDangerous,
       kDestructive},
      {"psql drop",
       "run_process",
       {{"mode", "terminal"}, {"command", "psql -c 'DROP TABLE t'"}},
       std::nullopt,
       false,
       Kind::AskDangerous,
       "Block destructive database commands"},
      {"psql select",
       "run_process",
       {{"mode", "terminal"}, {"command", "psql -c 'select 1'"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Shell-style process execution " DASH " confirm before running"},
      {"python_execute",
       "python_execute",
       {{"code", "import os"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Managed Python process execution " DASH " confirm before running"},
  };
  // No grants exist for "s1" in this fresh engine, so the rules and the YOLO mode alone produce
  // these results.
  expect_decisions(cases);
}

// The kernel follows a final link even when its target does not exist, and
// a write creates that target: the policy judges that target, so the deny
// rows and the outside-workspace ask apply to it.
TEST_F(PolicyEngineTest, CallsThroughLinksAreJudgedWhereTheyLand) {
  // SetUp creates .ssh but not this file, so the link dangles. A resolver that gives up on absent
  // targets would see a harmless path inside the workspace.
  fs::create_symlink(home_ / ".ssh/authorized_keys", ws_ / "dangling_ssh");
  fs::create_symlink("../home/.ssh/config", ws_ / "relative_ssh");
  // Read from ws/sub, the target is {root}/home/.bashrc. Read from ws it would climb one level too
  // far and miss the shell config rule.
  fs::create_symlink("../../home/.bashrc", ws_ / "sub/relative_rc");
  // The first hop lands inside the workspace and only the second leaves it, so following a single
  // link is not enough.
  fs::create_symlink("dangling_ssh", ws_ / "chain");
  // Neither the file nor its parent directory exists, and the call still has to be judged by this
  // outside path.
  fs::create_symlink(root_ / "outside/new.txt", ws_ / "dangling_out");
  fs::create_symlink("sub/new.txt", ws_ / "dangling_in");
  // The home holds id_ed25519 but no id_rsa, so this link dangles as well; the name alone makes it
  // a private key.
  fs::create_symlink("../home/.ssh/id_rsa", ws_ / "key");
  // The two links point at each other, so resolving must stop by itself instead of going round
  // forever.
  fs::create_symlink("loop2", ws_ / "loop1");
  fs::create_symlink("loop1", ws_ / "loop2");
  const std::string ssh = "Protect SSH keys and config";
  const std::string inside = "Allow writes inside the workspace";
  const std::vector<Case> cases = {
      {"write through a dangling link into ~/.ssh",
       "write",
       {{"file_path", "dangling_ssh"}, {"content", "ssh-rsa AAAA\n"}},
       "{ws}",
       false,
       Kind::Deny,
       ssh},
      {"the same in yolo mode",
       "write",
       {{"file_path", "dangling_ssh"}},
       "{ws}",
       true,
       Kind::Deny,
       ssh},
      {"relative dangling link",
       "write",
       {{"file_path", "{ws}/relative_ssh"}},
       "{ws}",
       false,
       Kind::Deny,
       ssh},
      {"relative link read against its own directory",
       "edit",
       {{"file_path", "sub/relative_rc"}},
       "{ws}",
       false,
       Kind::Ask,
       "Shell config " DASH " confirm before modifying"},
      {"chain of links", "write", {{"file_path", "chain"}}, "{ws}", false, Kind::Deny, ssh},
      {"dangling link to an outside path",
       "write",
       {{"file_path", "dangling_out"}},
       "{ws}",
       false,
       Kind::Ask,
       kOutside},
      {"dangling link that stays inside",
       "write",
       {{"file_path", "dangling_in"}},
       "{ws}",
       false,
       Kind::Allow,
       inside},
      {"read through a dangling link to a private key",
       "read",
       {{"file_path", "key"}},
       std::nullopt,
       false,
       Kind::Ask,
       "Reading SSH private keys " DASH " confirm first"},
      // The write fails with a loop error; no file can be created.
      {"link loop keeps the lexical path",
       "write",
       {{"file_path", "loop1"}},
       "{ws}",
       false,
       Kind::Allow,
       inside},
  };
  expect_decisions(cases);

  // A session grant for such a call is for the target, not the link.
  EXPECT_EQ(engine_
                .evaluate_for_session("write", ::tessaron::tools::places_of("write"),
                                      {{"file_path", "dangling_out"}}, "s", ws_, ws_)
                .judged.grant_pattern(),
            (root_ / "outside/new.txt").string());
}

// The system calls would act on the text before a NUL byte, not on the path
// judged: such a call is refused whatever else would decide it.
TEST_F(PolicyEngineTest, PathWithANulByteIsDenied) {
  // Lexically inside the workspace; cut at the NUL, ~/.ssh/known_hosts.
  const std::string escape =
      home_.string() + "/.ssh/known_hosts" + std::string(1, '\0') + "/../../../ws/z.txt";
  // Each tool reports the NUL byte with its own prefix and parameter name, so the expected text is
  // kept per row.
  struct NulCase {
    const char* tool;
    json args;
    bool yolo;
    std::string reason;
  };
  // Taken as text, the three ".." in the first path remove known_hosts, .ssh and home, which
  // leaves {root}/ws/z.txt, a path the workspace rule would allow. The rows with YOLO on show that
  // the mode does not lift the refusal. The glob pattern is given its length, 7, because a string
  // built from the bare literal would end at the NUL.
  const std::vector<NulCase> cases = {
      {"write",
       {{"file_path", escape}, {"content", "x"}},
       false,
       "Error writing file: file_path contains a NUL byte"},
      {"write", {{"file_path", escape}}, true, "Error writing file: file_path contains a NUL byte"},
      {"edit", {{"file_path", escape}}, true, "Error editing file: file_path contains a NUL byte"},
      {"read", {{"file_path", escape}}, false, "Error reading file: file_path contains a NUL byte"},
      {"grep", {{"pattern", "x"}, {"path", escape}}, true, "Error: path contains a NUL byte"},
      {"glob",
       {{"pattern", std::string("*\0/../x", 7)}},
       true,
       "Error: pattern contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.yolo ? " yolo" : ""));
    engine_.set_yolo_mode("s", c.yolo);
    const auto d = engine_.evaluate_for_session(c.tool, ::tessaron::tools::places_of(c.tool),
                                                c.args, "s", ws_, ws_);
    EXPECT_EQ(d.kind, Kind::Deny);
    EXPECT_EQ(d.reason, c.reason);
  }
  // Without a path argument ls works on the working directory, so that is checked for NUL bytes as
  // well. The length 2 keeps the NUL in the string.
  const auto cwd =
      engine_.evaluate_for_session("ls", ::tessaron::tools::places_of("ls"), json::object(), "s",
                                   ws_, ws_ / std::string("a\0", 2));
  EXPECT_EQ(cwd.kind, Kind::Deny);
  EXPECT_EQ(cwd.reason, "List directory failed: cwd contains a NUL byte");
}

TEST_F(PolicyEngineTest, HomeWithTrailingSlashStillProtects) {
  // Joining this value with "/.ssh" as text gives a double slash, which would not match the path
  // of the call. TearDown restores HOME afterwards.
  setenv("HOME", (home_.string() + "/").c_str(), 1);
  const auto d = engine_.evaluate_for_session("write", ::tessaron::tools::places_of("write"),
                                              {{"file_path", (home_ / ".ssh/config").string()}},
                                              "s", ws_, ws_);
  EXPECT_EQ(d.kind, Kind::Deny);
}

// The call's path resolves to the real home, so the home used by the rules has to be resolved too.
// Comparing it with the link's own name would match nothing.
TEST_F(PolicyEngineTest, HomeThroughALinkStillProtects) {
  const fs::path link = root_ / "homelink";
  fs::create_directory_symlink(home_, link);
  setenv("HOME", link.c_str(), 1);
  const auto write =
      engine_.evaluate_for_session("write", ::tessaron::tools::places_of("write"),
                                   {{"file_path", (link / ".ssh/config").string()}}, "s", ws_, ws_);
  EXPECT_EQ(write.kind, Kind::Deny);
  EXPECT_EQ(write.reason, "Protect SSH keys and config");
  // SetUp created this key, so here the whole path exists, unlike the config file above.
  const auto read = engine_.evaluate_for_session(
      "read", ::tessaron::tools::places_of("read"),
      {{"file_path", (link / ".ssh/id_ed25519").string()}}, "s", ws_, ws_);
  EXPECT_EQ(read.kind, Kind::Ask);
}

// grep prints the contents of the files below its path, so a directory that holds the keys, at any
// depth tried here, is enough to ask. glob and ls show names, so they ask only when the path is a
// key itself.
TEST_F(PolicyEngineTest, SearchToolsMeetThePrivateKeyRows) {
  const std::string keys = "Reading SSH private keys " DASH " confirm first";
  const std::string low = "Allow low-risk utility tools by default";
  struct SearchCase {
    const char* tool;
    // With nullopt the call carries no path argument and the tool falls back to the working
    // directory.
    std::optional<std::string> path;
    Kind kind;
    std::string reason;
  };
  // {root} lies above the home and so covers the keys, while {ws} is its sibling and does not. The
  // .SSH row shows that letter case makes no difference.
  const std::vector<SearchCase> cases = {
      {"grep", "{home}", Kind::Ask, keys},
      {"grep", "{home}/.ssh", Kind::Ask, keys},
      {"grep", "{root}", Kind::Ask, keys},
      {"grep", "{ws}", Kind::Allow, low},
      {"grep", std::nullopt, Kind::Allow, low},
      {"glob", "{home}", Kind::Allow, low},
      {"ls", "{home}/.ssh", Kind::Allow, low},
      {"ls", "{home}/.ssh/id_ed25519", Kind::Ask, keys},
      {"glob", "{home}/.SSH/id_ed25519", Kind::Ask, keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path.value_or("(cwd)"));
    json args = json::object();
    if (c.path) args["path"] = fill(*c.path, root_, home_, ws_);
    const auto d = engine_.evaluate_for_session(c.tool, ::tessaron::tools::places_of(c.tool), args,
                                                "s", ws_, ws_);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.reason, c.reason);
  }
  // The grant covers the directory named in the call, not the key path that caused the question.
  const json home_args = {{"path", home_.string()}};
  EXPECT_EQ(engine_
                .evaluate_for_session("grep", ::tessaron::tools::places_of("grep"), home_args, "s",
                                      ws_, ws_)
                .judged.grant_pattern(),
            home_.string());
}

TEST_F(PolicyEngineTest, GrantsAreScopedAndLiteral) {
  fs::create_directories(ws_ / "g");
  // The file is literally named "*" and lies outside the workspace, so without a grant an edit of
  // it asks.
  const fs::path star = root_ / "g" / "*";
  const json star_args = {{"file_path", star.string()}};
  // The pattern is taken from the judged call because it has its wildcards escaped. Granting the
  // raw path would cover every file in that directory.
  const std::string pattern =
      engine_
          .evaluate_for_session("edit", ::tessaron::tools::places_of("edit"), star_args, "s1", ws_,
                                ws_)
          .judged.grant_pattern()
          .value();
  // The first grant for a session, subject and pattern stands. The Deny that follows repeats the
  // same three and changes nothing, which the Allow below confirms.
  engine_.grant_session("s1", "edit", pattern, Kind::Allow);
  engine_.grant_session("s1", "edit", pattern, Kind::Deny);  // same pair: ignored

  const auto at = [&](const fs::path& p, const std::optional<std::string>& s) {
    return engine_.evaluate_for_session("edit", ::tessaron::tools::places_of("edit"),
                                        {{"file_path", p.string()}}, s, ws_, ws_);
  };
  const auto granted = at(star, "s1");
  EXPECT_EQ(granted.kind, Kind::Allow);
  EXPECT_EQ(granted.reason, "Allowed by session grant");
  EXPECT_EQ(at(root_ / "g" / "other", "s1").kind, Kind::Ask);  // "*" named file only
  // A grant belongs to its session key; another session and a call without a session both still
  // ask.
  EXPECT_EQ(at(star, "s2").kind, Kind::Ask);
  EXPECT_EQ(at(star, std::nullopt).kind, Kind::Ask);

  // Process grants name the subject the engine derives from the call, here the one for direct
  // execution, and not the tool name run_process.
  engine_.grant_session("s1", std::string(kSubjectDirect), "*", Kind::Allow);
  const auto run = [&](const json& args) {
    return engine_
        .evaluate_for_session("run_process", ::tessaron::tools::places_of("run_process"), args,
                              "s1", ws_, ws_)
        .kind;
  };
  EXPECT_EQ(run({{"program", "ls"}, {"args", {"-l"}}}), Kind::Allow);
  // Even a "*" grant does not cover a dangerous command, which has to be confirmed each time.
  EXPECT_EQ(run({{"program", "rm"}, {"args", {"x"}}}), Kind::AskDangerous);

  // YOLO mode is switched on first so that the clear has both kinds of session state to remove.
  engine_.set_yolo_mode("s1", true);
  engine_.clear_session_state("s1");
  EXPECT_FALSE(engine_.is_yolo_mode("s1"));
  EXPECT_EQ(at(star, "s1").kind, Kind::Ask);
}

TEST_F(PolicyEngineTest, YoloNeedsItsOwnKey) {
  // A call without a session has a key of its own. Switching it on must not reach named sessions,
  // nor the other way round.
  engine_.set_yolo_mode(std::nullopt, true);
  EXPECT_TRUE(engine_.is_yolo_mode(std::nullopt));
  EXPECT_FALSE(engine_.is_yolo_mode("s"));
  // ocr matches no rule and would ask, so the Allow can only come from YOLO mode.
  EXPECT_EQ(engine_
                .evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"), json::object(),
                                      std::nullopt, ws_, ws_)
                .kind,
            Kind::Allow);
  // An empty subject never counts as YOLO.
  EXPECT_EQ(engine_
                .evaluate_for_session("", ::tessaron::tools::places_of(""), json::object(),
                                      std::nullopt, ws_, ws_)
                .kind,
            Kind::Ask);
}

// A rule whose expression does not compile is dropped with a warning and not reported as an error.
// Equal counts therefore prove that no built-in rule was lost.
TEST(PolicyEngine, CompilesEveryBuiltinRule) {
  PolicyEngine engine;
  EXPECT_EQ(engine.rule_count(), builtin_rules().size());
}

// The built-in rules are compiled by the first call that weighs one; calls
// racing to be first all see the whole set.
TEST(PolicyEngine, FirstCallsFromManyThreadsShareOneCompilation) {
  // The engine must be new and not yet used, otherwise the rules would be compiled before the
  // threads start and there would be no race to test.
  PolicyEngine engine;
  const json args = {{"program", "bash"}, {"args", {"-lc", "rm -rf build"}}};
  // Allow differs from the expected kind, so a result that was never written fails the check. Each
  // thread writes its own element, which needs no lock.
  std::vector<Kind> kinds(8, Kind::Allow);
  {
    // The vector is in an inner block because jthread joins in its destructor. The results may be
    // read only after that block has ended.
    std::vector<std::jthread> threads;
    for (Kind& kind : kinds) {
      threads.emplace_back([&engine, &args, &kind] {
        kind = engine
                   .evaluate_for_session("run_process", ::tessaron::tools::places_of("run_process"),
                                         args, std::nullopt, "/w", "/w")
                   .kind;
      });
    }
  }
  // A thread that saw a partly filled rule set could miss the destructive rule and fall through to
  // a milder answer.
  for (Kind kind : kinds) EXPECT_EQ(kind, Kind::AskDangerous);
  EXPECT_EQ(engine.rule_count(), builtin_rules().size());
}

// An empty string and nullopt are different results: the first is a name with nothing left in it,
// the second means there was no name at all.
struct NameCase {
  const char* in;
  std::optional<std::string> out;
};

TEST(PolicyExtract, NormalizeProgramName) {
  // Outer blanks go first, then everything up to the last slash of either kind, then letter case
  // and a final .exe: "C:\Tools\PWSH.EXE" becomes "pwsh". Other extensions stay. "dir/" has
  // nothing after its slash and is kept whole.
  const std::vector<NameCase> cases = {
      {"  /usr/bin/Bash ", "bash"},
      {"C:\\Tools\\PWSH.EXE", "pwsh"},
      {"run.cmd", "run.cmd"},
      {"dir/", "dir/"},
      {".exe", ""},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_program_name(c.in), c.out) << c.in;
}

TEST(PolicyExtract, CommandUnwrapping) {
  // The arguments are joined with one blank and then trimmed at the ends: " dir " and "x " give "
  // dir  x ", and so "dir  x". Inner blanks are not collapsed.
  EXPECT_EQ(unwrap_cmd_shell_command({"/K", " dir ", "x "}), "dir  x");
  // A switch with nothing after it holds no command, which gives nullopt and not an empty command.
  EXPECT_EQ(unwrap_cmd_shell_command({"/c"}), std::nullopt);
  // Switches before -Command are passed over; everything after it is the command.
  EXPECT_EQ(unwrap_powershell_command({"-NoProfile", "-Command", "Get-Item", "x"}), "Get-Item x");
  // Once -File names a script, what follows are the script's arguments, so the later -c must not
  // be taken for PowerShell's own switch.
  EXPECT_EQ(unwrap_powershell_command({"-File", "a.ps1", "-c", "x"}), std::nullopt);
  // An unknown mode yields no command even though a command member is present.
  EXPECT_EQ(extract_command("run_process", {{"mode", "other"}, {"command", "x"}}), std::nullopt);
  // The number 3 is left out of the text, since only string arguments are joined.
  EXPECT_EQ(extract_command("run_process", {{"program", "git"}, {"args", {"log", 3, "-1"}}}),
            "git log -1");
}

}  // namespace policy_engine_test
}  // namespace tessaron::tools::policy

namespace tessaron::tools::policy {
namespace policy_engine_test {

// Keeps each log line in memory so that a test can look at them afterwards. Writers and readers
// take the same mutex, because log lines may come from more than one thread.
class CaptureSink : public base::log::Sink {
 public:
  // Accepts all levels and targets, so a line can't be lost to filtering before the test looks for
  // it.
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Line& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  // Returns a copy, so the caller can loop over it without holding the lock.
  std::vector<base::log::Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<base::log::Line> lines_;
};

TEST(PolicyYoloLog, AutoApprovalsAreLoggedWithTheSubject) {
  auto sink = std::make_shared<CaptureSink>();
  // The sink serves the whole process, so the old one is kept and put back once the calls under
  // test are done.
  auto previous = base::log::set_sink(sink);
  PolicyEngine engine;
  // Both session keys are switched on so that the log shows how a call without a session is
  // written.
  engine.set_yolo_mode(std::nullopt, true);
  engine.set_yolo_mode("s", true);
  const auto terminal = engine.evaluate_for_session(
      "run_process", ::tessaron::tools::places_of("run_process"),
      {{"mode", "terminal"}, {"command", "ls"}}, std::nullopt, "/w", "/w");
  const auto unknown = engine.evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"),
                                                   json::object(), "s", "/w", "/w");
  const auto allowed = engine.evaluate_for_session(
      "web_search", ::tessaron::tools::places_of("web_search"), json::object(), "s", "/w", "/w");
  // Restored before the checks, because a failing ASSERT returns from the test and would leave the
  // capturing sink in place.
  base::log::set_sink(previous);

  EXPECT_EQ(terminal.kind, Kind::Allow);
  EXPECT_EQ(unknown.kind, Kind::Allow);
  EXPECT_EQ(allowed.reason, "Allow low-risk utility tools by default");
  const std::string shell = "Shell-style process execution " DASH " confirm before running";
  std::vector<base::log::Line> yolo;
  // The sink also receives unrelated lines, so only those with this exact message are counted.
  for (const auto& line : sink->lines()) {
    if (line.message == "policy:yolo:auto-approve") yolo.push_back(line);
  }
  ASSERT_EQ(yolo.size(), 2u);  // the plain Allow is not an auto-approval
  EXPECT_EQ(yolo[0].level, base::log::Level::Info);
  // A call without a session is logged with an empty session_id. The tool field holds the subject,
  // run_process_terminal, and the reason is the rule's own text without the YOLO suffix.
  EXPECT_EQ(
      yolo[0].fields,
      (base::log::Fields{{"session_id", ""}, {"tool", "run_process_terminal"}, {"reason", shell}}));
  // With no matching rule the logged reason is the one the question would have had, not the
  // auto-approval text returned to the caller.
  EXPECT_EQ(yolo[1].fields,
            (base::log::Fields{{"session_id", "s"}, {"tool", "ocr"}, {"reason", kNoRule}}));
}

}  // namespace policy_engine_test
}  // namespace tessaron::tools::policy

namespace tessaron::tools::policy {
namespace policy_engine_test {

TEST(PolicyCompile, BadExpressionIsDroppedWithAWarning) {
  auto sink = std::make_shared<CaptureSink>();
  auto previous = base::log::set_sink(sink);
  // The sink is removed right after this statement, so the warning has to come from the
  // constructor. Rules passed in are compiled there, whereas the built-in ones wait for the first
  // call.
  PolicyEngine engine({
      PolicyRule{
          RuleMatcher::CommandRegex, "(unclosed", {"run_process_terminal"}, "bad", Kind::Deny},
      PolicyRule{RuleMatcher::CommandRegex, "^ls", {"run_process_terminal"}, "listing", Kind::Deny},
  });
  base::log::set_sink(previous);

  // The bad rule is gone, and the rule after it still works, so one mistake does not disable the
  // rest.
  EXPECT_EQ(engine.rule_count(), 1u);
  const auto d = engine.evaluate_for_session(
      "run_process", ::tessaron::tools::places_of("run_process"),
      {{"mode", "terminal"}, {"command", "ls -l"}}, std::nullopt, "/w", "/w");
  // A Deny rule that matches a command is reported as AskDangerous: the user is asked, and the
  // call is not refused outright.
  EXPECT_EQ(d.kind, Kind::AskDangerous);
  EXPECT_EQ(d.reason, "listing");
  bool warned = false;
  for (const auto& line : sink->lines()) {
    // The size check demands some text after the prefix. Its wording comes from the regex library,
    // so it is not compared.
    if (line.level == base::log::Level::Warn &&
        line.message.starts_with("policy rule regex failed to compile: ") &&
        line.message.size() > std::string("policy rule regex failed to compile: ").size()) {
      EXPECT_EQ(line.fields, (base::log::Fields{{"pattern", "(unclosed"}}));
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace policy_engine_test
}  // namespace tessaron::tools::policy

namespace tessaron::tools::policy {
namespace policy_engine_test {

TEST(PolicyGrants, FirstAddedGrantDecidesAndPatternsFollowTheCall) {
  PolicyEngine engine;
  // The "?" stands for exactly one character, so this covers ab.txt but not abc.txt. It is added
  // before the "*" grant and therefore decides where both match.
  engine.grant_session("s", "write", "/w/a?.txt", Kind::Deny);
  engine.grant_session("s", "write", "*", Kind::Allow);
  const auto write = [&](const char* path) {
    return engine.evaluate_for_session("write", ::tessaron::tools::places_of("write"),
                                       {{"file_path", path}}, "s", "/w", "/");
  };
  EXPECT_EQ(write("/w/ab.txt").kind, Kind::Deny);
  EXPECT_EQ(write("/w/ab.txt").reason, "Allowed by session grant");
  // The "?" pattern does not match two characters, so the search goes on to the "*" grant.
  EXPECT_EQ(write("/w/abc.txt").kind, Kind::Allow);

  struct PatternCase {
    const char* name;
    const char* tool;
    json args;
    // A pattern of "*" covers every call of the same subject in the session, while nullopt means
    // the user can approve this one call but not the session.
    std::optional<std::string> pattern;  // none: no session grant is possible
  };
  // Wildcards in a path are put in brackets to lose their meaning: in "F[1]*.txt" the "[" becomes
  // "[[]" and the "*" becomes "[*]", while the "]" needs no escape. Path rows without a usable
  // string get no pattern, since falling back to "*" would open every file to the tool.
  const std::vector<PatternCase> cases = {
      {"terminal command", "run_process", {{"mode", "terminal"}, {"command", "ls"}}, "*"},
      {"python code", "python_execute", {{"code", "1"}}, "*"},
      {"edit of a path",
       "edit",
       {{"file_path", "/nonexistent-dir/F[1]*.txt"}},
       "/nonexistent-dir/F[[]1][*].txt"},
      {"web fetch", "web_fetch", {{"url", "x"}}, "*"},
      {"tool without arguments", "mcp_tool", json::object(), "*"},
      // A file tool's grant covers only the same file: no file, no grant.
      {"write without a path", "write", {{"content", "1"}}, std::nullopt},
      {"write with a numeric path", "write", {{"file_path", 7}, {"content", "1"}}, std::nullopt},
      {"edit with a null path", "edit", {{"file_path", nullptr}}, std::nullopt},
      {"read with array arguments", "read", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "*" grant for write is still active in this session, but the pattern describes the call
    // and does not depend on who allowed it.
    const auto judged = engine.evaluate_for_session(c.tool, ::tessaron::tools::places_of(c.tool),
                                                    c.args, "s", "/w", "/");
    EXPECT_EQ(judged.judged.grant_pattern(), c.pattern);
  }
}

}  // namespace policy_engine_test
}  // namespace tessaron::tools::policy
