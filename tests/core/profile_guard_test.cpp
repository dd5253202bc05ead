/*
 * Checks how a cloud-profile guard judges tool calls, comparing each verdict and its exact error
 * text with a table row. The rows name places in one directory tree, built on first use and shared
 * by the path tests; placeholders in a row are filled with its root just before use. The same rows
 * feed two more tests: one compares path resolution with GNU realpath, the other shows that an
 * unrestricted guard passes calls the cloud refuses without touching the file system. The rest
 * covers relative workspaces, NUL bytes, the text form of a path, and the methods and tools the
 * cloud admits.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_resolution.h"
#include "base/text.h"
#include "core/runtime_profile.h"
#include "core/tool_guard.h"
#include "support/temp_dir.h"
#include "tools/tool_places.h"
#include "tools/util/path.h"

namespace tessaron::core {
namespace profile_guard_test {

namespace fs = std::filesystem;
using base::PathLookupOps;
using base::resolve_physical;
using nlohmann::json;

// The tree every row runs over, made once:
//   ws/a/b/f            a file
//   ws/link -> ../outside, ws/dang -> ../outside/new (dangling), ws/in -> a,
//   ws/loop1 <-> ws/loop2
//   ws2/, WS/, wsl -> ws, outside/
//   \xFF/, \xFE/ and the links wsff -> \xFF, pfe -> \xFE
class Tree {
 public:
  // The root is stored in canonical form because the expected texts contain it: if the temporary
  // directory were itself reached through a link, resolved paths would not match the text the rows
  // expand to.
  Tree() : root_(fs::canonical(dir_.path()).native()) {
    const fs::path r = root_;
    // This write is also what brings ws/ into being, so it has to come before the links placed in
    // ws/.
    test::write_file(r / "ws/a/b/f", "f");
    // "WS" beside "ws" needs a file system that tells case apart. The last two names are single
    // bytes that are not valid UTF-8, so the file system must take names as plain bytes.
    for (const char* d : {"ws2", "WS", "outside", "\xFF", "\xFE"}) fs::create_directories(r / d);
    // A relative target counts from the directory that holds the link: "../outside" in ws/ leads
    // to {T}/outside.
    fs::create_symlink("../outside", r / "ws/link");
    fs::create_symlink("../outside/new", r / "ws/dang");
    fs::create_symlink("a", r / "ws/in");
    // Making a link does not look at its target, so the first half of the loop can point to a name
    // that does not exist yet.
    fs::create_symlink("loop2", r / "ws/loop1");
    fs::create_symlink("loop1", r / "ws/loop2");
    fs::create_symlink("ws", r / "wsl");
    fs::create_symlink("\xFF", r / "wsff");
    fs::create_symlink("\xFE", r / "pfe");
  }

  const std::string& root() const { return root_; }

  // `text` with "{T}" replaced by the root and "{t}" by its lower-cased form.
  std::string expand(std::string text) const {
    replace(text, "{T}", root_);
    // The guard's errors show paths in lower case, so an expected text needs the root in that form
    // too, or a root with capitals would never match.
    replace(text, "{t}", base::to_lower_unicode(root_));
    return text;
  }

 private:
  // Replaces every occurrence in place, from left to right. `from` must not be empty, as an empty
  // text is found at any position and the loop would not end.
  static void replace(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      // Continues behind the inserted text, so a placeholder that happened to be part of `to` is
      // not replaced again.
      at += to.size();
    }
  }

  // Declared before root_ because members are initialized in this order and root_ is computed from
  // the directory's path.
  test::TempDir dir_{"core-guard"};
  std::string root_;
};

// The tree is built at the first call and lives until the process ends, so its temporary directory
// outlasts every test. Callers get it const and share it; a test that changed files in it would
// change the ground under the others.
const Tree& tree() {
  static const Tree instance;
  return instance;
}

// GNU realpath of each of `paths`, in order: -e for those that exist, -m for
// the others. One run of the program per option.
std::vector<std::string> gnu_realpath(const std::vector<std::string>& paths) {
  // A path for which no output arrives keeps an empty string, which then fails the comparison in
  // the calling test instead of being passed over.
  std::vector<std::string> results(paths.size());
  for (const bool existing : {true, false}) {
    // With -z each result ends in a NUL byte, the one byte a path cannot hold, so even a newline
    // in a name would not split a result. "--" keeps a path from being read as an option.
    std::string command = existing ? "realpath -z -e --" : "realpath -z -m --";
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::error_code ec;
      // exists() follows links, so a dangling link such as ws/dang counts as missing and goes to
      // the -m run. The overload with an error code reports a failed lookup as false instead of
      // throwing.
      if (fs::exists(paths[i], ec) != existing) continue;
      // The quotes keep the shell started by popen from splitting or expanding the path; a path
      // must therefore hold no single quote itself.
      command += " '" + paths[i] + "'";
      // Remembers which input each argument came from, since the two runs each see only part of
      // the list.
      indexes.push_back(i);
    }
    // realpath without an operand is an error, so an option that no path needs is not run.
    if (indexes.empty()) continue;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    std::string out;
    char buffer[4096];
    // Reads by count, not by line or string, because the output holds NUL bytes between the
    // results.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    ::pclose(pipe);
    std::size_t at = 0;
    // Results are matched to paths by position alone, so each path has to yield exactly one
    // NUL-ended result.
    for (const std::size_t i : indexes) {
      const std::size_t end = out.find('\0', at);
      if (end == std::string::npos) break;
      results[i] = out.substr(at, end - at);
      // Steps over the NUL to the start of the next result.
      at = end + 1;
    }
  }
  return results;
}

// One call and its verdict. The first four fields are given in every row; the others default to a
// cloud guard whose cwd and workspace are both ws/. Rows that change a default name their fields,
// and designated initializers must follow the order of declaration, so moving a field here breaks
// them.
struct Row {
  const char* name;
  const char* tool;
  const char* args;      // JSON text, "{T}" expanded
  const char* expected;  // nullptr: pass; else the exact error, "{t}" expanded
  // Where relative paths in the arguments start. It is separate from the workspace, so a row can
  // put the cwd outside it.
  const char* cwd = "{T}/ws";
  const char* workspace = "{T}/ws";  // nullptr: none
  RuntimeProfile profile = kCloudProfile;
  // Whether names that differ only in case count as the same. With it {T}/WS/x lies inside {T}/ws;
  // without it the same path is refused.
  bool fold = false;
  bool loop = false;  // a link loop: no realpath oracle
};

// The start of the error for a path outside, for tests that add the path themselves or check only
// this part. The table spells the text out in full.
constexpr const char* kOut = "path is outside cloud workspace: ";

// clang-format off
const Row kRows[] = {
    // Paths and the workspace.
    {"relative file inside", "read", R"({"file_path":"a/b/f"})", nullptr},
    // The first place outside is named, nothing past it.
    {"climb to the parent", "read", R"({"file_path":"../outside/x"})", "path is outside cloud workspace: {t}"},
    {"the workspace itself", "read", R"({"file_path":"{T}/ws"})", nullptr},
    {"sibling whose name extends the workspace's", "read", R"({"file_path":"{T}/ws2/x"})", "path is outside cloud workspace: {t}/ws2/x"},
    {"absolute outside", "grep", R"({"path":"/etc"})", "path is outside cloud workspace: /etc"},
    // Turned around: on Linux names that differ in case are different files.
    {"differs only in case", "read", R"({"file_path":"{T}/WS/x"})", "path is outside cloud workspace: {t}/ws/x"},
    {.name = "differs only in case, folded", .tool = "read", .args = R"({"file_path":"{T}/WS/x"})", .expected = nullptr, .fold = true},
    {"new: down one, up two", "write", R"({"file_path":"nope/../../new"})", "path is outside cloud workspace: {t}"},
    {"new: down, dot, down, up", "write", R"({"file_path":"nope/./x/../y"})", nullptr},
    {"existing: down one, up two", "read", R"({"file_path":"a/../../ws2"})", "path is outside cloud workspace: {t}"},
    // Turned around: a new file in a workspace reached through a link lies inside it.
    {.name = "new file, workspace through a link", .tool = "write", .args = R"({"file_path":"new.txt"})", .expected = nullptr, .cwd = "{T}/wsl", .workspace = "{T}/wsl"},
    {.name = "real path, workspace through a link", .tool = "read", .args = R"({"file_path":"{T}/ws/a/b/f"})", .expected = nullptr, .workspace = "{T}/wsl"},
    {.name = "no workspace", .tool = "read", .args = R"({"file_path":"a/b/f"})", .expected = "cloud profile requires params.workspace or params.cwd", .workspace = nullptr},
    {"ls without path checks the cwd", "ls", R"({})", nullptr},
    {"ls with a non-string path checks the cwd", "ls", R"({"path":5})", nullptr},
    {.name = "ls in a cwd outside", .tool = "ls", .args = R"({})", .expected = "path is outside cloud workspace: {t}/outside", .cwd = "{T}/outside"},
    {"read without file_path", "read", R"({})", "missing params.file_path"},
    {"write with a numeric file_path", "write", R"({"file_path":5})", "missing params.file_path"},
    {"edit with array arguments", "edit", R"([])", "missing params.file_path"},
    // Links are followed, also below the longest existing prefix; a link
    // that leads out is named, not where it leads.
    {"new file through a link out", "write", R"({"file_path":"link/new.txt"})", "path is outside cloud workspace: {t}/ws/link"},
    {"dangling link out", "write", R"({"file_path":"dang"})", "path is outside cloud workspace: {t}/ws/dang"},
    {"below a dangling link out", "write", R"({"file_path":"dang/sub/f"})", "path is outside cloud workspace: {t}/ws/dang"},
    {"link inside the workspace", "read", R"({"file_path":"in/b/f"})", nullptr},
    {"dot-dot after a link is physical", "read", R"({"file_path":"in/b/../../link"})", "path is outside cloud workspace: {t}/ws/link"},
    {"dot-dot after a file", "read", R"({"file_path":"a/b/f/../f"})", nullptr},
    {.name = "link loop", .tool = "read", .args = R"({"file_path":"loop1/x"})", .expected = "path is outside cloud workspace: {t}/ws/loop1", .loop = true},
    {.name = "workspace is a link loop", .tool = "read", .args = R"({"file_path":"x"})", .expected = "path is outside cloud workspace: {t}/ws/loop1/x", .cwd = "{T}/ws/loop1", .workspace = "{T}/ws/loop1", .loop = true},
    // Bytes: \xFF and \xFE both show as U+FFFD but are different names.
    // Named as written, not where the link leads.
    {.name = "undecodable sibling", .tool = "read", .args = R"({"file_path":"{T}/pfe/x"})", .expected = "path is outside cloud workspace: {t}/pfe/x", .workspace = "{T}/wsff"},
    {.name = "undecodable sibling, folded", .tool = "read", .args = R"({"file_path":"{T}/pfe/x"})", .expected = "path is outside cloud workspace: {t}/pfe/x", .workspace = "{T}/wsff", .fold = true},
    {.name = "undecodable workspace", .tool = "read", .args = R"({"file_path":"{T}/wsff/x"})", .expected = nullptr, .workspace = "{T}/wsff"},
    // Folding changes the verdict.
    {.name = "upper-case workspace", .tool = "read", .args = R"({"file_path":"/srv/ws/x"})", .expected = "path is outside cloud workspace: /srv/ws/x", .workspace = "/srv/WS"},
    {.name = "upper-case workspace, folded", .tool = "read", .args = R"({"file_path":"/srv/ws/x"})", .expected = nullptr, .workspace = "/srv/WS", .fold = true},
    {.name = "dotted capital I", .tool = "read", .args = R"({"file_path":"{T}/i\u0307/x"})", .expected = "path is outside cloud workspace: {t}/i\xCC\x87/x", .workspace = "{T}/\xC4\xB0"},
    {.name = "dotted capital I, folded", .tool = "read", .args = R"({"file_path":"{T}/i\u0307/x"})", .expected = nullptr, .workspace = "{T}/\xC4\xB0", .fold = true},
    {.name = "folding keeps siblings apart", .tool = "read", .args = R"({"file_path":"{T}/WS2/x"})", .expected = "path is outside cloud workspace: {t}/ws2/x", .fold = true},
    // Time-outs.
    {"timeout 120", "run_process", R"({"timeout":120})", nullptr},
    {"timeout 120.0", "run_process", R"({"timeout":120.0})", nullptr},
    {"timeout -5", "run_process", R"({"timeout":-5})", nullptr},
    {"timeout 121", "run_process", R"({"timeout":121})", "timeout exceeds cloud profile limit: 121s > 120s"},
    {"timeout 120.5", "run_process", R"({"timeout":120.5})", "timeout exceeds cloud profile limit: 120.5s > 120s"},
    {"timeout 1e20", "run_process", R"({"timeout":1e20})", "timeout exceeds cloud profile limit: 100000000000000000000s > 120s"},
    {"timeout as text", "run_process", R"({"timeout":"300"})", "timeout must be a number in cloud profile"},
    {"timeout null", "run_process", R"({"timeout":null})", nullptr},
    {"timeout true", "run_process", R"({"timeout":true})", "timeout must be a number in cloud profile"},
    // Modes.
    {"mode absent", "run_process", R"({"program":"python3"})", nullptr},
    {"mode not a string is direct", "run_process", R"({"mode":5,"program":"bash"})", "run_process direct shell wrappers are not allowed in cloud profile"},
    {"mode direct", "run_process", R"({"mode":"direct","program":"ls"})", nullptr},
    {"mode terminal", "run_process", R"({"mode":"terminal"})", "run_process terminal mode is not allowed in cloud profile"},
    {"mode Direct", "run_process", R"({"mode":"Direct","program":"ls"})", "run_process mode is not allowed in cloud profile: Direct"},
    {"mode empty", "run_process", R"({"mode":""})", "run_process mode is not allowed in cloud profile: "},
    // Programs.
    {"program /usr/bin/ZSH", "run_process", R"({"program":"/usr/bin/ZSH"})", "run_process direct shell wrappers are not allowed in cloud profile"},
    {"program BASH.EXE", "run_process", R"({"program":"BASH.EXE"})", "run_process direct shell wrappers are not allowed in cloud profile"},
    {"program pwsh.exe", "run_process", R"({"program":"C:/Tools/pwsh.exe"})", "run_process direct shell wrappers are not allowed in cloud profile"},
    {"program bash.tar.gz", "run_process", R"({"program":"bash.tar.gz"})", nullptr},
    {"program .bash", "run_process", R"({"program":".bash"})", nullptr},
    {"program python3", "run_process", R"({"program":"python3"})", nullptr},
    {"program empty", "run_process", R"({"program":""})", nullptr},
    {"args begin with bash", "run_process", R"({"args":["bash","-c","x"]})", "run_process direct shell wrappers are not allowed in cloud profile"},
    {"program not a string, args sh", "run_process", R"({"program":5,"args":["sh"]})", "run_process direct shell wrappers are not allowed in cloud profile"},
    {"args empty", "run_process", R"({"args":[]})", nullptr},
    {"args begin with a number", "run_process", R"({"args":[5]})", nullptr},
    // Order: cwd, time-out, mode, shell.
    {"cwd outside before timeout", "run_process", R"({"cwd":"../outside","timeout":121})", "path is outside cloud workspace: {t}"},
    {"timeout before mode", "run_process", R"({"timeout":121,"mode":"terminal"})", "timeout exceeds cloud profile limit: 121s > 120s"},
    {"terminal before shell", "run_process", R"({"mode":"terminal","program":"bash"})", "run_process terminal mode is not allowed in cloud profile"},
    // Glob patterns.
    {"pattern **/*.rs", "glob", R"({"pattern":"**/*.rs"})", nullptr},
    {"pattern ./a", "glob", R"({"pattern":"./a"})", nullptr},
    {"pattern /etc/*", "glob", R"({"pattern":"/etc/*"})", "glob pattern must be relative in cloud profile"},
    {"pattern ../x", "glob", R"({"pattern":"../x"})", "glob pattern must not escape the cloud workspace"},
    {"pattern a/../../x", "glob", R"({"pattern":"a/../../x"})", "glob pattern must not escape the cloud workspace"},
    {"pattern a/..", "glob", R"({"pattern":"a/.."})", "glob pattern must not escape the cloud workspace"},
    {"no pattern", "glob", R"({"path":"a"})", nullptr},
    {"numeric pattern", "glob", R"({"pattern":5})", nullptr},
    {"path before pattern", "glob", R"({"path":"../outside","pattern":"/etc"})", "path is outside cloud workspace: {t}"},
    // Tools.
    {"python_execute", "python_execute", R"({})", "tool is not allowed in cloud profile: python_execute"},
    {"tool_search", "tool_search", R"({})", "tool is not allowed in cloud profile: tool_search"},
    {"tool names are case-sensitive", "Read", R"({"file_path":"a/b/f"})", "tool is not allowed in cloud profile: Read"},
    {"web_fetch is not checked", "web_fetch", R"({"url":"file:///etc/passwd","path":"/etc"})", nullptr},
    {.name = "web_search is not checked", .tool = "web_search", .args = R"([])", .expected = nullptr, .workspace = nullptr},
    // Unrestricted.
    {.name = "unrestricted python_execute", .tool = "python_execute", .args = R"({})", .expected = nullptr, .profile = kUnrestrictedProfile},
    {.name = "unrestricted read anywhere", .tool = "read", .args = R"({"file_path":"/etc/passwd"})", .expected = nullptr, .workspace = nullptr, .profile = kUnrestrictedProfile},
    {.name = "unrestricted terminal", .tool = "run_process", .args = R"({"mode":"terminal","timeout":"x"})", .expected = nullptr, .profile = kUnrestrictedProfile},
    {.name = "profile value 2 is unrestricted", .tool = "glob", .args = R"({"pattern":"/etc/*"})", .expected = nullptr, .profile = RuntimeProfile{2}},
};
// clang-format on

ToolExecutionGuard guard_for(const Row& row) {
  // Built without a workspace first, because a null row.workspace must stay an absent value. An
  // empty string would be something else: a relative workspace that means the process directory.
  // The null pointer also could not be turned into the std::string that expand() takes.
  ToolExecutionGuard guard{tree().expand(row.cwd), std::nullopt, row.profile, row.fold};
  if (row.workspace != nullptr) guard.workspace = tree().expand(row.workspace);
  return guard;
}

TEST(ToolGuardTest, ValidateTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const json arguments = json::parse(tree().expand(row.args));
    const auto result =
        guard_for(row).validate(::tessaron::tools::places_of(row.tool), row.tool, arguments);
    if (row.expected == nullptr) {
      EXPECT_EQ(result, std::nullopt);
    } else {
      // The whole text is compared, so a row also fixes which place is named. For "a/../../ws2"
      // from ws/, the first ".." returns to ws/ and the second reaches the root of the tree; that
      // root is expected in the error, not ws2 behind it.
      EXPECT_EQ(result, std::optional<std::string>(tree().expand(row.expected)));
    }
  }
}

// The path each row's guard resolves, as the tool would see it.
std::optional<std::string> examined_path(const Row& row, const json& arguments) {
  // Copied into a std::string so that == below compares characters and not pointers.
  const std::string tool = row.tool;
  // The argument that holds the path depends on the tool. Tools not listed here have no path to
  // examine, which the null key stands for.
  const char* key = tool == "read" || tool == "write" || tool == "edit" ? "file_path"
                    : tool == "run_process"                             ? "cwd"
                    : tool == "ls" || tool == "grep" || tool == "glob"  ? "path"
                                                                        : nullptr;
  if (key == nullptr || !row.profile.is_cloud()) return std::nullopt;
  const auto it = arguments.find(key);
  // Without file_path there is nothing to resolve. This also covers arguments that are an array,
  // where find() gives end(). A missing "path" or "cwd" goes on instead and stands for the cwd.
  if (it == arguments.end() && std::string_view(key) == "file_path") return std::nullopt;
  // Anything that is not a string becomes ".", the cwd. For "path":5 that is what the guard checks
  // as well; for a numeric file_path the guard reports an error, and the cwd merely serves as one
  // more path to compare.
  const std::string path = it != arguments.end() && it->is_string() ? it->get<std::string>() : ".";
  return tools::util::resolve_path(path, tree().expand(row.cwd)).native();
}

// Checks the resolver against an independent program, so the table's verdicts do not rest on the
// resolver's own idea of links and "..".
TEST(ToolGuardTest, ResolutionMatchesGnuRealpath) {
  std::vector<std::string> paths;
  for (const Row& row : kRows) {
    if (row.loop) continue;
    const json arguments = json::parse(tree().expand(row.args));
    if (auto path = examined_path(row, arguments)) paths.push_back(*path);
    // Workspaces are resolved too, as the wrong form of the boundary would spoil a verdict just as
    // the wrong form of the path would.
    if (row.workspace != nullptr) paths.push_back(tree().expand(row.workspace));
  }
  // All paths are gathered before this call, so that realpath is started at most twice and not
  // once per row.
  const std::vector<std::string> expected = gnu_realpath(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto resolved = resolve_physical(paths[i]);
    // Stops the test here on failure, because the next line reads the value.
    ASSERT_TRUE(resolved.ok()) << paths[i];
    EXPECT_EQ(*resolved, expected[i]) << paths[i];
  }
}

// Counts the file-system calls and can answer for the current directory.
class CountingOps : public PathLookupOps {
 public:
  // Counts and then does the real lookup, so a guard given these ops still follows the links of
  // the tree.
  ssize_t readlink(const char* path, char* buffer, std::size_t size) override {
    ++calls;
    return PathLookupOps::readlink(path, buffer, size);
  }
  // Answers in one of three ways: the real directory when cwd is unset, a failure when it is
  // empty, and otherwise the given text without checking that such a directory exists.
  char* getcwd(char* buffer, std::size_t size) override {
    ++calls;
    if (!cwd) return PathLookupOps::getcwd(buffer, size);
    if (cwd->empty()) {
      // The error a real getcwd gives when the current directory has been removed.
      errno = ENOENT;
      return nullptr;
    }
    // The given directory must fit into `size` bytes with its NUL; a longer one would be cut short
    // here.
    std::snprintf(buffer, size, "%s", cwd->c_str());
    return buffer;
  }

  // Grows over the whole life of the object, so one instance can add up the calls of many checks.
  int calls = 0;
  std::optional<std::string> cwd;  // "" makes getcwd fail
};

TEST(ToolGuardTest, UnrestrictedReadsNoArgumentAndTouchesNoFile) {
  // The cwd is relative and the workspace absent on purpose: a guard that looked at either would
  // have to ask for the process directory, which is counted, or report an error.
  const ToolExecutionGuard guard{"relative/cwd", std::nullopt, kUnrestrictedProfile};
  CountingOps ops;
  for (const Row& row : kRows) {
    // Keeps the rows that the cloud profile refuses. A row that passes there anyway would not show
    // that the checks are skipped.
    if (!row.profile.is_cloud() || row.expected == nullptr) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(guard.validate(::tessaron::tools::places_of(row.tool), row.tool,
                             json::parse(tree().expand(row.args)), ops),
              std::nullopt);
  }
  // Has to come before the cloud guard below uses the same ops and raises the count.
  EXPECT_EQ(ops.calls, 0);

  // The counterpart to the zero above: a cloud guard with the same ops does raise the count, so
  // the zero is not just the result of ops that nobody calls.
  const ToolExecutionGuard cloud{tree().expand("{T}/ws"), tree().expand("{T}/ws"), kCloudProfile};
  EXPECT_EQ(cloud.validate(::tessaron::tools::places_of("read"), "read",
                           json{{"file_path", "a/b/f"}}, ops),
            std::nullopt);
  EXPECT_GT(ops.calls, 0);  // the seam is the road to the file system
}

TEST(ToolGuardTest, RelativeWorkspaceFollowsTheProcessDirectory) {
  // A relative cwd or workspace starts from process_cwd, while a relative path starts from cwd.
  // With process directory {T}, cwd {T}/ws and workspace "ws", the path "../ws2/x" first leaves
  // the workspace at {T}, so "{t}" is expected. If the process directory cannot be read, a
  // relative workspace has no known place and even a path inside it is refused.
  struct Case {
    const char* name;
    const char* process_cwd;  // "" makes getcwd fail
    const char* cwd;
    const char* workspace;
    const char* path;
    const char* expected;
  } cases[] = {
      {"relative workspace, inside", "{T}", "{T}/ws", "ws", "a/b/f", nullptr},
      {"relative workspace, sibling", "{T}", "{T}/ws", "ws", "../ws2/x", "{t}"},
      {"relative cwd and workspace", "{T}", "ws", "ws", "a/b/f", nullptr},
      {"relative workspace through a link", "{T}", "{T}/ws", "wsl", "new", nullptr},
      {"empty workspace is the process directory", "{T}", "{T}/ws", "", "../outside/x", nullptr},
      {"empty workspace, outside it", "{T}", "{T}/ws", "", "/etc/x", "/etc/x"},
      {"unreadable process directory", "", "{T}/ws", "ws", "a/b/f", "{t}/ws/a/b/f"},
      {"unreadable process directory, relative path", "", "ws", "{T}/ws", "f", "ws/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingOps ops;
    // An empty process_cwd stays empty here but still sets the optional, which selects the failing
    // getcwd and not the real one.
    ops.cwd = tree().expand(c.process_cwd);
    const ToolExecutionGuard guard{tree().expand(c.cwd), tree().expand(c.workspace), kCloudProfile};
    // Calls the path check directly, so no tool name or JSON arguments are involved.
    const auto result = guard.validate_path(c.path, ops);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, std::nullopt);
    } else {
      EXPECT_EQ(result, std::optional<std::string>(kOut + tree().expand(c.expected)));
    }
  }
}

// The system calls would see a path only up to a NUL byte: "link\0" would be
// looked up as "link" and the ".." after it would climb back in.
TEST(ToolGuardTest, PathWithNulByteIsRefused) {
  const ToolExecutionGuard guard{tree().expand("{T}/ws"), tree().expand("{T}/ws"), kCloudProfile};
  // The lengths are needed because a std::string made from a plain literal ends at the first NUL.
  // For "a/b/f" the length 6 keeps the NUL as the sixth byte; without it this would be the
  // existing file that other rows may read.
  for (const std::string& path :
       {std::string("link\0/../ws/a/b/f", 18), std::string("a/b/f\0", 6)}) {
    const auto result =
        guard.validate(::tessaron::tools::places_of("read"), "read", json{{"file_path", path}});
    ASSERT_TRUE(result.has_value());
    // Only the start is compared; how the NUL is shown in the rest of the message is left open.
    EXPECT_TRUE(result->starts_with(kOut)) << *result;
  }
  // The resolver refuses such a path on its own, although the part before the NUL, ws/a, exists.
  EXPECT_FALSE(resolve_physical(tree().root() + std::string("/ws/a\0", 6)).ok());
}

TEST(ToolGuardTest, NormalizeForMatchingShowsResolvedLowerCasedText) {
  // In the second case "in" leads to ws/a, the missing "B" is undone by the ".." after it, and
  // "b/f" follows, which gives ws/a/b/f. In the last case ".." at the root stays at the root, so
  // four steps up from /x still give "/".
  struct Case {
    const char* path;
    const char* base;
    const char* expected;
  } cases[] = {
      {"link/X.TXT", "{T}/ws", "{t}/outside/x.txt"},
      {"in/./B/../b/f", "{T}/ws", "{t}/ws/a/b/f"},
      {"/srv/\xC4\xB0/..//\xC3\x84", "/", "/srv/\xC3\xA4"},
      {"loop1/../A", "{T}/ws", "{t}/ws/a"},  // a loop: the lexical form
      {"../../../..", "/x", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_for_matching(tree().expand(c.path), tree().expand(c.base)),
              tree().expand(c.expected))
        << c.path;
  }
}

TEST(RuntimeProfileTest, CloudAdmitsItsMethodsAndTools) {
  // Each name is asked both as a method and as a tool. No name here is admitted as both, so mixing
  // up the two lists would show.
  struct Case {
    const char* name;
    bool method;
    bool tool;
  } cases[] = {
      {"ping", true, false},
      {"version", true, false},
      {"tool.list", true, false},
      {"tool.update", true, false},
      {"tool.execute", true, false},
      {"tool.respond", true, false},
      {"agent.cancel", true, false},
      {"request.cancel", true, false},
      {"permission.respond", true, false},
      {"agent.start", true, false},
      {"session.list", true, false},
      {"temporal.resolve", true, false},
      {"agent", false, false},
      {"Ping", false, false},
      {"sessions.list", false, false},
      {"tool.cancel", false, false},
      {"config.get", false, false},
      {"hooks.list", false, false},
      {"images.get", false, false},
      {"ocr.run", false, false},
      {"backup.list", false, false},
      {"skills.list", false, false},
      {"weixin.start", false, false},
      {"python-runtime.prepare", false, false},
      {"permission.set_hold", false, false},
      {"permission.set_yolo_mode", false, false},
      {"permission.get_yolo_mode", false, false},
      {"permission.grant_session", false, false},
      {"ls", false, true},
      {"read", false, true},
      {"edit", false, true},
      {"glob", false, true},
      {"grep", false, true},
      {"write", false, true},
      {"web_fetch", false, true},
      {"web_search", false, true},
      {"run_process", false, true},
      {"python_execute", false, false},
      {"ocr", false, false},
      {"tool_search", false, false},
      {"preview_media", false, false},
      {"render_ui", false, false},
      {"READ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kCloudProfile.allows_method(c.name), c.method) << c.name;
    EXPECT_EQ(kCloudProfile.allows_tool(c.name), c.tool) << c.name;
    // Values other than the cloud's act as unrestricted, even ones without a name such as 2 and
    // 255, and admit every name in the table, the empty one included.
    for (const RuntimeProfile open :
         {kUnrestrictedProfile, RuntimeProfile{2}, RuntimeProfile{255}}) {
      EXPECT_TRUE(open.allows_method(c.name)) << c.name;
      EXPECT_TRUE(open.allows_tool(c.name)) << c.name;
    }
  }
}

}  // namespace profile_guard_test
}  // namespace tessaron::core
