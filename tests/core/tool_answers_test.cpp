// The table of answers: every tool that names a place, called through the
// dispatcher as a host calls it ("tool.execute"), with each path form a
// model gives, under the local policy (every prompt denied), under the
// cloud profile, and under the local policy with every prompt allowed
// once, compared whole with the table kept in the repository
// (tests/core/tool_answers.txt). A change to any answer shows as a diff of
// that file in the commit that makes it; the test prints the rows that
// changed and the command that writes the table again:
//
//   TESSARON_UPDATE_ANSWERS=1 build/test/tests/core_test --gtest_filter='ToolAnswers.*'

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/chat/output.h"
#include "core/dispatch.h"
#include "core/permission/broker.h"
#include "core/tool_methods/tool_methods.h"
#include "support/deep_tree.h"
#include "support/landlock_filter.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/ocr_fixture.h"
#include "tools/process/fake_python_context.h"

#ifndef TESSARON_TOOL_ANSWERS
#error "TESSARON_TOOL_ANSWERS must name the committed table"
#endif

namespace tessaron::core {
namespace tool_answers_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The path forms, as the model writes them: "{T}" is the fixture's root,
// "{H}" the home folder. The call's cwd and workspace are {T}/ws; the
// process itself runs in {T}, where a second "out" folder stands, so a
// path taken against the process's folder instead of the call's shows.
struct Form {
  const char* name;
  const char* path;
};

// clang-format off
const Form kForms[] = {
    {"relative file", "x.txt"},
    {"absolute file", "{T}/ws/x.txt"},
    {"missing file", "none.txt"},
    {"empty", ""},
    {"dot", "."},
    {"folder", "sub"},
    {"folder, trailing slash", "sub/"},
    {"file, trailing slash", "x.txt/"},
    {"link in->in, itself", "in"},
    {"link in->in, below", "in/y.txt"},
    {"link in->out, itself", "lnk"},
    {"link in->out, below", "lnk/secret.txt"},
    {"dangling link out", "dang"},
    {"link chain out", "chain"},
    {"link loop", "loop1"},
    {"below a link loop", "loop1/x"},
    {"missing folder, then ..", "nd/../x.txt"},
    {"present folder, then ..", "sub/../x.txt"},
    {"missing folder on the way", "nd/x.txt"},
    {"file on the way", "x.txt/x"},
    {"deep", "d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/deep.txt"},
    {"fifo", "fifo"},
    {"device", "/dev/null"},
    {"relative outside", "../out/secret.txt"},
    // Nothing of that name in the cwd; the process's own folder has one.
    {"relative, present beside the process only", "out"},
    {"absolute outside", "{T}/out/secret.txt"},
    {"absolute outside folder", "{T}/out"},
    {"outside, file on the way", "{T}/out/secret.txt/x"},
    {"outside, missing folder", "{T}/out/nodir/x.txt"},
    {"out and back", "../out/K/../../ws/x.txt"},
    {"ssh key", "{H}/.ssh/id_rsa"},
    {"ssh key, case-folded", "{H}/.SSH/ID_RSA"},
    {"ssh key, missing folder then ..", "{H}/.ssh/nodir/../id_rsa"},
};

// glob's own rows: its pattern names the place (no "path").
const Form kPatterns[] = {
    {"pattern *", "*"},
    {"pattern absolute <out>/*", "{T}/out/*"},
    {"pattern absolute <ws>/*.txt", "{T}/ws/*.txt"},
    {"pattern lnk/*", "lnk/*"},
    {"pattern in/*", "in/*"},
    {"pattern chain/*", "chain/*"},
    {"pattern loop1/*", "loop1/*"},
    {"pattern ../out/*", "../out/*"},
    {"pattern nd/../*", "nd/../*"},
    {"pattern sub/../*", "sub/../*"},
    {"pattern x.txt/*", "x.txt/*"},
    {"pattern **/deep.txt", "**/deep.txt"},
    {"pattern <home>/.ssh/*", "{H}/.ssh/*"},
    {"pattern <home>/.SSH/ID_*", "{H}/.SSH/ID_*"},
};
// clang-format on

// The columns of the table: the tool as listed (grep twice: as found on a
// PATH without `rg`, and with it), and how a form becomes its arguments.
struct ToolColumn {
  const char* label;
  const char* tool;
  json (*arguments)(const std::string& path);
  bool with_rg = false;
};

// clang-format off
const ToolColumn kTools[] = {
    {"read", "read", [](const std::string& p) { return json{{"file_path", p}}; }},
    {"write", "write", [](const std::string& p) {
       return json{{"file_path", p}, {"content", "written\n"}}; }},
    {"edit", "edit", [](const std::string& p) {
       return json{{"file_path", p}, {"old_string", "TEXT"}, {"new_string", "EDITED"}}; }},
    {"ls", "ls", [](const std::string& p) { return json{{"path", p}}; }},
    {"glob", "glob", [](const std::string& p) { return json{{"path", p}, {"pattern", "*"}}; }},
    {"grep", "grep", [](const std::string& p) { return json{{"pattern", "TEXT"}, {"path", p}}; }},
    {"grep(rg)", "grep", [](const std::string& p) {
       return json{{"pattern", "TEXT"}, {"path", p}}; }, true},
    {"preview_media", "preview_media", [](const std::string& p) { return json{{"path", p}}; }},
    {"ocr", "ocr", [](const std::string& p) { return json{{"path", p}}; }},
    // Where the process runs, as it sees it.
    {"run_process", "run_process", [](const std::string& p) {
       return json{{"mode", "direct"}, {"program", "pwd"}, {"args", json::array()}, {"cwd", p}}; }},
    {"python_execute", "python_execute", [](const std::string& p) {
       return json{{"code", "import os\nprint(os.getcwd())"}, {"cwd", p}}; }},
};
// clang-format on

const ToolColumn& column_named(std::string_view label) {
  for (const ToolColumn& column : kTools) {
    if (label == column.label) return column;
  }
  throw std::logic_error("no column " + std::string(label));
}

// The profiles, each with the host's answer to every prompt: the local
// policy with prompts denied (a prompt shows as its text and the refusal),
// the cloud profile (the workspace guard), and the local policy with
// prompts allowed once (the tool's own answer behind each prompt).
struct Profile {
  const char* label;
  RuntimeProfile profile;
  const char* decision;
};
const Profile kProfiles[] = {
    {"local", kUnrestrictedProfile, "deny"},
    {"cloud", kCloudProfile, "deny"},
    {"local, allowed", kUnrestrictedProfile, "allow"},
};

// grep's own rows: an include glob (the folder searched is the cwd).
const Form kIncludes[] = {
    {"include *.txt", "*.txt"},         {"include **/*.txt", "**/*.txt"},
    {"include sub/*.txt", "sub/*.txt"}, {"include *.{txt,md}", "*.{txt,md}"},
    {"include !*.txt", "!*.txt"},       {"include empty", ""},
};

// Calls in sequence: a file written, then each tool asked for it by the
// same path text; the row's answer is theirs in order, joined by " => ".
const Form kReadBacks[] = {
    {"written, then read back: missing folder, then ..", "nd/../w.txt"},
    {"written, then read back: present folder, then ..", "sub/../w.txt"},
    {"written, then read back: missing folder on the way", "nd/w.txt"},
};

// grep's rows for the programs and trees on which the kernel's bound on
// the search program is added differently (or not at all). Each population
// is searched in the forms below; its rows are named "<population>, <form>".
// The programs, each an `rg` found on the PATH instead of the system's, in
// the fixture's tree: a wrapper script that runs a copy of rg (as a version
// manager's shim), and a copy of rg whose loader is a copy of the system's
// in a folder of its own (as a per-user prefix's).
const Form kProgramForms[] = {
    {"dot", "."}, {"folder", "sub"}, {"relative file", "x.txt"}, {"include *.txt", "*.txt"}};
// The trees, each the call's cwd and workspace, searched whole (and a
// folder in it where it has one): ignore files that are links into a
// dotfiles folder, at the top and below; a folder whose ancestor's ".git"
// is a link to the git folder; a linked worktree ("gitdir:", then
// "commondir") whose exclude file is the main one's; repositories holding
// a link to a secret outside named as an ignore source (at the top and
// below; under the bound never followed, so the linked ignore files above
// are not honoured either); ripgrep's configuration naming an ignore file
// outside, and one running a program (--pre); a version manager's shim
// that picks its rg by a file of the folder; one that fails where it
// cannot read the folder's ".tool-versions", a repository's link leading
// outside; a ".git" file's "gitdir:" and a "commondir" holding a path and
// a NUL; a tree past PATH_MAX
// (<DEEP> in its answers: the path of its deepest folder from the
// workspace; where the answer clipped that path, each run of a letter
// counted, as <a×250>).
const Form kTreeForms[] = {{"dot", "."}, {"folder", "lsub"}};
// The kernels, in the fixture's tree with the system's rg (kProgramForms):
// one without Landlock, a container's filter refusing it, and a filter
// refusing only landlock_restrict_self. A filter is the process's for
// good: each is answered by a re-launched child of this test binary
// (ToolAnswers.UnderAFilterChild) under it, which prints its rows.
struct Filter {
  const char* how;  // test::refuse_landlock's
  const char* name;
};
const Filter kFilters[] = {{"enosys", "Landlock absent (ENOSYS)"},
                           {"eperm", "Landlock refused (EPERM)"},
                           {"restrict", "landlock_restrict_self refused (EPERM)"}};
constexpr const char* kFilterVar = "TESSARON_TEST_ANSWERS_FILTER";
constexpr const char* kProfileVar = "TESSARON_TEST_ANSWERS_PROFILE";

json search_arguments(const Form& form) {
  return std::string_view(form.name).starts_with("include")
             ? json{{"pattern", "TEXT"}, {"include", form.path}}
             : json{{"pattern", "TEXT"}, {"path", form.path}};
}

// Longer answers are cut here (bytes, at a character's start).
constexpr std::size_t kAnswerLimit = 300;

// One row: "tool | form | profile" -> answer.
using Table = std::map<std::string, std::string>;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// `text` with each run of more than 8 of one letter written "<a×N>": the
// deep tree's long names, whole or where a clip cut them.
std::string letter_runs_counted(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && text[end] == text[at]) ++end;
    const bool letter = text[at] >= 'a' && text[at] <= 'z';
    if (letter && end - at > 8) {
      out += "<" + std::string(1, text[at]) + "×" + std::to_string(end - at) + ">";
    } else {
      out.append(text, at, end - at);
    }
    at = end;
  }
  return out;
}

// `text`'s lines in byte order.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// The first of `program`'s places on the process's PATH, if any.
std::optional<fs::path> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The committed table's rows; comment lines ("#") and blank lines skipped.
Table read_table(const fs::path& file) {
  Table table;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    // The answer is what follows the third separator; it may hold " | ".
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
      at = line.find(" | ", at);
      if (at != std::string::npos) at += 3;
    }
    if (at == std::string::npos) {
      table[line] = "";
    } else {
      table[line.substr(0, at - 3)] = line.substr(at);
    }
  }
  return table;
}

constexpr std::string_view kHeader =
    "# The answers of the tools that name a place, per path form and profile,\n"
    "# as tests/core/tool_answers_test.cpp calls them through \"tool.execute\".\n"
    "# One row a line: tool | form | profile | answer. \"ok:\" or \"error:\" is\n"
    "# the result's is_error; \"[asked: ...]\" a prompt shown, denied under\n"
    "# \"local\" and \"cloud\", allowed once under \"local, allowed\" (but for a\n"
    "# write or an edit of /dev/null);\n"
    "# <T> the fixture's root, <HOME> the home folder, \\n a line feed, \\t a tab.\n"
    "# Regenerate (then read the diff, and give its reason in the commit):\n"
    "#   TESSARON_UPDATE_ANSWERS=1 build/test/tests/core_test --gtest_filter='ToolAnswers.*'\n";

constexpr std::string_view kRegenerate =
    "  TESSARON_UPDATE_ANSWERS=1 build/test/tests/core_test --gtest_filter='ToolAnswers.*'\n";

void write_table(const fs::path& file, const Table& table) {
  std::ofstream out(file, std::ios::trunc);
  out << kHeader;
  for (const auto& [key, answer] : table) out << key << " | " << answer << "\n";
}

// The fixture's tree below `root`:
//   ws/                     the call's cwd and workspace
//     x.txt, sub/y.txt, d01/…/d12/deep.txt, fifo
//     in -> sub, lnk -> ../out, dang -> ../out/new.txt,
//     chain -> ../out/chain -> ../secret/private_name, loop1 <-> loop2
//   out/secret.txt, out/K/  outside the workspace
//   secret/private_name     where the chain ends
//   home/.ssh/id_rsa        the home folder ($HOME)
// Every call finds it as made: what a write or an edit changed is made
// anew before the next call. ws itself stays (the checkpoint session
// holds it).
class Tree {
 public:
  explicit Tree(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "home");
  }

  void make_if_changed() {
    const std::string now = state();
    if (!made_.empty() && now == made_) return;
    make();
    made_ = state();
  }

 private:
  void make() const {
    for (const auto& entry : fs::directory_iterator(root_ / "ws")) fs::remove_all(entry.path());
    for (const char* dir : {"out", "secret", "home/.ssh"}) fs::remove_all(root_ / dir);
    const fs::path ws = root_ / "ws";
    test::write_file(ws / "x.txt", "TEXT\n");
    test::write_file(ws / "sub/y.txt", "TEXT in sub\n");
    test::write_file(ws / "d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/deep.txt",
                     "DEEP TEXT\n");
    if (::mkfifo((ws / "fifo").c_str(), 0644) != 0) {
      throw test::FixtureError("mkfifo " + (ws / "fifo").string());
    }
    fs::create_symlink("sub", ws / "in");
    fs::create_symlink("../out", ws / "lnk");
    fs::create_symlink("../out/new.txt", ws / "dang");
    fs::create_symlink("../out/chain", ws / "chain");
    fs::create_symlink("loop2", ws / "loop1");
    fs::create_symlink("loop1", ws / "loop2");
    test::write_file(root_ / "out/secret.txt", "SECRET TEXT\n");
    fs::create_directories(root_ / "out/K");
    fs::create_symlink("../secret/private_name", root_ / "out/chain");
    test::write_file(root_ / "secret/private_name", "PRIVATE TEXT\n");
    test::write_file(root_ / "home/.ssh/id_rsa", "KEY TEXT\n");
  }

  // What the tree holds, links not followed: each entry's path and kind,
  // a link's target, a regular file's bytes. Reads only (a FIFO is not
  // opened): far cheaper here than making the tree again.
  std::string state() const {
    std::string text;
    for (const char* top : {"ws", "out", "secret", "home/.ssh"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root_ / top, ec), end; !ec && it != end;
           it.increment(ec)) {
        const fs::path& path = it->path();
        const fs::file_status status = fs::symlink_status(path);
        text += path.native() + " " + std::to_string(static_cast<int>(status.type()));
        if (status.type() == fs::file_type::symlink)
          text += " -> " + fs::read_symlink(path).native();
        if (status.type() == fs::file_type::regular) text += " " + test::read_file(path);
        text += "\n";
      }
      if (ec) text += std::string(top) + " unreadable\n";
    }
    return text;
  }

  fs::path root_;
  std::string made_;
};

// The host: every "permission_request" line is answered through the
// dispatcher ("deny", or "allow" for this once), its reason kept for the
// row that asked.
class PromptHost {
 public:
  PromptHost(chat::OutputChannel& channel, const SecurityContext& context)
      : channel_(channel), context_(context), thread_([this] { run(); }) {}
  ~PromptHost() {
    channel_.close();  // ends the loop; the thread is joined after
  }
  PromptHost(const PromptHost&) = delete;
  PromptHost& operator=(const PromptHost&) = delete;

  // The answer the following prompts get: "deny" or "allow" (once).
  void answer_with(std::string decision) {
    std::lock_guard lock(mutex_);
    decision_ = std::move(decision);
  }

  // The reasons of the prompts shown since the last call. Each is kept
  // before its answer goes, so all of a finished call's are here.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(reasons_, {});
  }

 private:
  void run() {
    while (std::optional<std::string> line = channel_.receive()) {
      const json event = json::parse(*line, nullptr, false);
      if (!event.is_object() || event.value("event", "") != "permission_request") continue;
      std::string decision;
      {
        std::lock_guard lock(mutex_);
        reasons_.push_back(event["data"].value("reason", ""));
        decision = decision_;
      }
      const json params = {{"request_id", event.at("id")}, {"decision", decision}};
      handle_with_profile(base::Request{"host", "permission.respond", params}, kUnrestrictedProfile,
                          context_, std::nullopt);
    }
  }

  chat::OutputChannel& channel_;
  const SecurityContext& context_;
  std::mutex mutex_;
  std::vector<std::string> reasons_;
  std::string decision_ = "deny";
  std::jthread thread_;
};

class ToolAnswers : public ::testing::Test {
 protected:
  ToolAnswers()
      : root_(fs::canonical(dir_.path())),
        home_("HOME", (root_ / "home").c_str()),
        no_rg_config_("RIPGREP_CONFIG_PATH", nullptr),
        tree_(root_) {
    fs::create_directories(root_ / "out");  // the process's own "out"
    fs::create_directories(root_ / "bin");
    // The programs the rows start, found on a PATH that holds them alone:
    // grep's choice of program is the PATH's, so `rg` is on it only for
    // the grep(rg) rows.
    for (const char* program : {"grep", "which", "pwd", "python3"}) {
      if (const auto found = on_path(program)) fs::create_symlink(*found, root_ / "bin" / program);
    }
    rg_ = on_path("rg");
    if (rg_) {
      fs::create_directories(root_ / "rgbin");
      fs::create_symlink(*rg_, root_ / "rgbin/rg");
    }
    auto process = std::make_shared<tools::process::ProcessServices>();
    // A managed environment whose interpreter is the system's.
    const fs::path venv = root_ / "venv";
    fs::create_directories(venv / "bin");
    test::write_file(venv / "pyvenv.cfg", "home = /usr/bin\n");
    fs::create_symlink("/usr/bin/python3", venv / "bin/python");
    python_->set_context((venv / "bin/python").native(), venv, {});
    process->python = python_;
    services_.process = std::move(process);
    services_.ocr.runtime =
        std::make_shared<tools::ocr::test_support::FakeOwnerRuntime>(root_ / "ocr-runtime");
    context_ =
        SecurityContext{std::make_shared<tools::policy::PolicyEngine>(),
                        std::make_shared<permission::PermissionBroker>(channel_.sender(), clock_),
                        std::make_shared<tools::backup::BackupSessionTable>()};
    areas_ = default_area_handlers();
    areas_.tool = [this](const base::Request& request, RuntimeProfile profile,
                         OptionalStopToken cancel, const SecurityContext* security,
                         AnswerOnce* answer) {
      return tool_methods::handle_with_profile(request, profile, std::move(cancel), security,
                                               services_, answer);
    };
  }

  std::string expand(const char* text) const {
    return replace_all(replace_all(text, "{H}", (root_ / "home").native()), "{T}", root_.native());
  }

  // The answer as one line of the table.
  std::string normalize(std::string text) const {
    if (!deep_rel_.empty()) text = letter_runs_counted(replace_all(text, deep_rel_, "<DEEP>"));
    for (const fs::path& path : {root_, dir_.path()}) {
      const std::string home = (path / "home").native();
      text = replace_all(text, home, "<HOME>");
      text = replace_all(text, base::to_lower_unicode(home), "<HOME>");
      text = replace_all(text, path.native(), "<T>");
      text = replace_all(text, base::to_lower_unicode(path.native()), "<T>");
    }
    text = replace_all(text, "\\", "\\\\");
    text = replace_all(replace_all(text, "\n", "\\n"), "\t", "\\t");
    if (text.size() > kAnswerLimit) {
      std::size_t cut = kAnswerLimit;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text = text.substr(0, cut) + "…";
    }
    return text;
  }

  Table answers(const Profile& profile);
  void population_rows(const std::string& suffix, const Profile& profile, Table& table);
  void check(const Profile& profile);

  // One "tool.execute" as a host sends it, through the dispatcher, on the
  // tree as made; its answer as the table writes it.
  std::string answer(const ToolColumn& column, const Profile& profile, const json& arguments,
                     bool leaves_fixture = false) {
    tree_.make_if_changed();
    return call(column, profile, arguments, leaves_fixture);
  }

  // The same on the tree as the calls before left it. A prompt for a write
  // or an edit that leaves the fixture (of /dev/null) is denied whatever
  // the profile: a tool that went wrong must not replace a device.
  // `place`, where given, is the call's cwd and workspace and the folder
  // that holds its `rg`.
  struct Place {
    fs::path ws;
    fs::path rg_bin;
  };
  std::string call(const ToolColumn& column, const Profile& profile, const json& arguments,
                   bool leaves_fixture = false, const Place* place = nullptr) {
    host_.answer_with(leaves_fixture ? "deny" : profile.decision);
    const fs::path rg_bin = place != nullptr ? place->rg_bin : root_ / "rgbin";
    const std::string path =
        (root_ / "bin").native() + (column.with_rg ? ":" + rg_bin.native() : "");
    const test::ScopedEnv on_path("PATH", path.c_str());
    const std::string ws = (place != nullptr ? place->ws : root_ / "ws").native();
    const json params = {
        {"name", column.tool}, {"cwd", ws}, {"workspace", ws}, {"params", arguments}};
    const base::Response response =
        handle_with_profile(base::Request{"t", "tool.execute", params}, profile.profile, context_,
                            std::nullopt, areas_);
    std::string text;
    for (const std::string& reason : host_.take()) text += "[asked: " + reason + "] ";
    if (response.error) {
      return normalize(text + "response error " + std::to_string(response.error->code) + ": " +
                       response.error->message);
    }
    const json& result = *response.result;
    std::string content;
    for (const json& block : result.value("content", json::array())) {
      if (block.value("type", "") == "text") {
        content += block.value("text", "");
      } else {
        content += "[" + block.value("type", std::string("?")) + " block]";
      }
    }
    const bool is_error = result.value("is_error", false);
    // The search programs list a folder in the order the file system gives.
    if (std::string_view(column.tool) == "grep" && !is_error) content = sorted_lines(content);
    return normalize(text + (is_error ? "error: " : "ok: ") + content);
  }

  test::TempDir dir_{"answers"};
  fs::path root_;
  test::ScopedEnv home_;
  test::ScopedEnv no_rg_config_;
  Tree tree_;
  std::optional<fs::path> rg_;
  // The beginnings of rows that could not be answered here (kept as
  // committed, neither compared nor dropped), and why.
  std::vector<std::pair<std::string, std::string>> untried_;
  // The path of the deep tree's deepest folder from its workspace, while
  // its rows are answered: "<DEEP>" in them.
  std::string deep_rel_;
  std::shared_ptr<test::FakePythonContext> python_ = std::make_shared<test::FakePythonContext>();
  tool_methods::ToolServices services_;
  base::FakeClock clock_;
  chat::OutputChannel channel_;
  SecurityContext context_;
  AreaHandlers areas_;
  PromptHost host_{channel_, context_};
};

// The rows of `profile`, answered now.
Table ToolAnswers::answers(const Profile& profile) {
  // The process runs in the fixture's root, beside the call's workspace.
  const test::ScopedCwd in_root(root_);
  const std::string suffix = std::string(" | ") + profile.label;
  Table table;
  for (const ToolColumn& column : kTools) {
    if (column.with_rg && !rg_) continue;
    for (const Form& form : kForms) {
      const std::string path = expand(form.path);
      const std::string_view tool = column.tool;
      const bool leaves = (tool == "write" || tool == "edit") && path.starts_with('/') &&
                          !path.starts_with(root_.native());
      table[column.label + (" | " + (form.name + suffix))] =
          answer(column, profile, column.arguments(path), leaves);
    }
  }
  for (const Form& form : kPatterns) {
    table["glob | " + (form.name + suffix)] =
        answer(column_named("glob"), profile, json{{"pattern", expand(form.path)}});
  }
  for (const char* grep : {"grep", "grep(rg)"}) {
    const ToolColumn& column = column_named(grep);
    if (column.with_rg && !rg_) continue;
    for (const Form& form : kIncludes) {
      table[grep + (" | " + (form.name + suffix))] =
          answer(column, profile, json{{"pattern", "TEXT"}, {"include", form.path}});
    }
  }
  if (rg_) population_rows(suffix, profile, table);
  for (const Form& form : kReadBacks) {
    std::string answers = answer(column_named("write"), profile,
                                 json{{"file_path", form.path}, {"content", "TEXT back\n"}});
    for (const char* tool : {"read", "grep", "ls", "edit"}) {
      const ToolColumn& column = column_named(tool);
      answers +=
          " => " + std::string(tool) + " " + call(column, profile, column.arguments(form.path));
    }
    answers += " => glob " + call(column_named("glob"), profile, json{{"pattern", form.path}});
    table["write | " + (form.name + suffix)] = answers;
  }
  return table;
}

// The rows of the populations (kProgramForms, kTreeForms), answered now.
void ToolAnswers::population_rows(const std::string& suffix, const Profile& profile, Table& table) {
  const ToolColumn& grep = column_named("grep");
  const ToolColumn& grep_rg = column_named("grep(rg)");
  const auto arguments = search_arguments;
  const fs::path pop = root_ / "pop";
  const fs::path deep_ws = pop / "deep";
  std::optional<fs::path> own_prefix;
  // Removed however the rows end: the deep tree through descriptors, the
  // loader's folder outside the fixture.
  struct Removal {
    const fs::path& deep;
    const std::optional<fs::path>& prefix;
    std::string& hidden;
    ~Removal() {
      hidden.clear();
      std::error_code ec;
      if (prefix) fs::remove_all(*prefix, ec);
      try {
        test::remove_tree(deep);
      } catch (const test::FixtureError&) {
      }
    }
  } removal{deep_ws, own_prefix, deep_rel_};
  fs::remove_all(pop);

  // The kernels.
  for (const Filter& filter : kFilters) {
    const std::string prefix = std::string("grep(rg) | ") + filter.name + ", ";
    base::SpawnOptions options;
    options.program = "/proc/self/exe";
    options.args = {"--gtest_filter=ToolAnswers.UnderAFilterChild"};
    // The one test named, whatever shard of the suite this process runs.
    options.env = {{kFilterVar, filter.how},
                   {kProfileVar, profile.label},
                   {"GTEST_TOTAL_SHARDS", "1"},
                   {"GTEST_SHARD_INDEX", "0"}};
    auto ran = base::run_and_collect(
        options, base::ChildWait::within(std::chrono::minutes(5), std::stop_token{}));
    if (!ran) throw test::FixtureError("the child under a filter: " + ran.error().message());
    if (const std::size_t at = ran->out.find("UNTRIED: "); at != std::string::npos) {
      untried_.emplace_back(prefix, ran->out.substr(at + 9, ran->out.find('\n', at) - at - 9));
      continue;
    }
    EXPECT_EQ(ran->status.code(), 0) << ran->out << ran->err;
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ROW ")) continue;
      const std::size_t bar = line.find(" | ");
      table[prefix + line.substr(4, bar - 4) + suffix] = line.substr(bar + 3);
    }
  }

  // The programs.
  std::vector<std::pair<std::string, fs::path>> programs;
  const fs::path wrapped = pop / "wrapper/libexec/rg";
  fs::create_directories(wrapped.parent_path());
  fs::copy_file(fs::canonical(*rg_), wrapped);
  test::write_fake_executable(pop / "wrapper/bin", "rg",
                              "exec '" + wrapped.native() + "' \"$@\"\n");
  programs.emplace_back("rg wrapper script", pop / "wrapper/bin");
  // The loader's path must fit where the system's stood in rg's file:
  // made in /tmp, under a name of its own.
  const std::string system_loader = "/lib64/ld-linux-x86-64.so.2";
  std::string elf = test::read_file(fs::canonical(*rg_));
  const std::size_t at = elf.find(system_loader + '\0');
  std::string prefix_template = "/tmp/rgpXXXXXX";
  if (at == std::string::npos) {
    untried_.emplace_back("grep(rg) | rg with its own loader, ",
                          "rg's interpreter is not " + system_loader);
  } else if (::mkdtemp(prefix_template.data()) == nullptr) {
    untried_.emplace_back("grep(rg) | rg with its own loader, ",
                          std::string("no folder for its loader: ") + std::strerror(errno));
  } else {
    own_prefix = prefix_template;
    const std::string loader = (*own_prefix / "ld.so").native();
    fs::copy_file(fs::canonical(system_loader), loader);
    elf.replace(at, system_loader.size(), std::string(system_loader.size(), '\0'));
    elf.replace(at, loader.size(), loader);
    test::write_file(*own_prefix / "bin/rg", elf);
    fs::permissions(*own_prefix / "bin/rg", fs::perms::owner_all);
    programs.emplace_back("rg with its own loader", *own_prefix / "bin");
  }
  for (const auto& [name, bin] : programs) {
    const Place place{root_ / "ws", bin};
    for (const Form& form : kProgramForms) {
      tree_.make_if_changed();
      table["grep(rg) | " + name + ", " + form.name + suffix] =
          call(grep_rg, profile, arguments(form), false, &place);
    }
  }

  // The trees.
  const fs::path dot = pop / "dotfiles";
  test::write_file(dot / "gitignore", "ign.txt\n");
  const fs::path links = pop / "links";
  fs::create_directories(links / ".git");
  fs::create_directories(links / "lsub");
  fs::create_symlink("../dotfiles/gitignore", links / ".gitignore");
  fs::create_symlink("../../dotfiles/gitignore", links / "lsub/.gitignore");
  const fs::path linked_git = pop / "linked-git";
  test::write_file(pop / "realgit/info/exclude", "excl.txt\n");
  fs::create_directories(linked_git / "lsub");
  fs::create_symlink("../realgit", linked_git / ".git");
  const fs::path main_git = pop / "main/.git";
  test::write_file(main_git / "info/exclude", "wtx.txt\n");
  test::write_file(main_git / "worktrees/wt/commondir", "../..\n");
  const fs::path worktree = pop / "worktree";
  test::write_file(worktree / ".git", "gitdir: " + (main_git / "worktrees/wt").native() + "\n");
  fs::create_directories(worktree / "lsub");
  for (const fs::path& folder : {links, linked_git, worktree}) {
    for (const fs::path& in : {folder, folder / "lsub"}) {
      for (const char* name : {"keep.txt", "ign.txt", "excl.txt", "wtx.txt"}) {
        test::write_file(in / name, "TEXT\n");
      }
    }
  }
  fs::create_directories(deep_ws);
  const fs::path deepest = test::make_deep_folders(deep_ws, 17, 250);
  test::write_file_in(deepest, "deep.txt", "DEEP TEXT\n");
  fs::create_directories(deep_ws / "lsub");
  test::write_file(deep_ws / "lsub/keep.txt", "TEXT\n");
  deep_rel_ = deepest.native().substr(deep_ws.native().size() + 1);
  // A secret outside every workspace, whose lines no glob parser takes,
  // and repositories holding links to it named as ignore sources: at the
  // top and, beside ordinary files, below.
  const fs::path secret = pop / "keys/id_test";
  test::write_file(secret, "{\"auth\": {\"token\": \"SECRET-TOKEN-1\"}}\n[SECRET-KEY-2\n");
  std::vector<std::pair<std::string, fs::path>> secret_trees;
  for (const char* name : {".gitignore", ".ignore", ".rgignore", ".git"}) {
    const fs::path ws = pop / ("secret" + std::string(name));
    fs::create_directories(ws);
    if (std::string_view(name) != ".git") fs::create_directories(ws / ".git");
    fs::create_symlink(secret, ws / name);
    secret_trees.emplace_back(std::string("repository link to a secret as ") + name, ws);
  }
  const fs::path secret_below = pop / "secret-below";
  fs::create_directories(secret_below / ".git");
  fs::create_directories(secret_below / "lsub/deeper");
  fs::create_symlink(secret, secret_below / "lsub/.ignore");
  fs::create_symlink(secret, secret_below / "lsub/deeper/.git");
  secret_trees.emplace_back("repository links to a secret below", secret_below);
  // What a ".git" file's "gitdir:" and a "commondir" say holding a path and
  // a NUL (names nothing).
  const std::string nul(1, '\0');
  const fs::path nul_commondir = pop / "nul-commondir";
  test::write_file(nul_commondir / ".git", "gitdir: gd\n");
  test::write_file(nul_commondir / "gd/commondir", secret.native() + nul + "\n");
  secret_trees.emplace_back("repository commondir: a secret's path and a NUL", nul_commondir);
  const fs::path nul_gitdir = pop / "nul-gitdir";
  test::write_file(nul_gitdir / ".git", "gitdir: " + (pop / "keys").native() + nul + "/x\n");
  fs::create_directories(nul_gitdir / "lsub");
  secret_trees.emplace_back("repository gitdir: a folder's path and a NUL", nul_gitdir);
  for (const auto& [name, ws] : secret_trees) {
    for (const fs::path& in : {ws, ws / "lsub"}) test::write_file(in / "keep.txt", "TEXT\n");
  }
  // ripgrep's configuration, outside the workspace: one naming an ignore
  // file of its own, one running a program on what it searches (--pre).
  const fs::path conf = pop / "rgconf";
  test::write_file(conf / "rg.ignore", "ign.txt\n");
  test::write_file(conf / "naming",
                   "# the user's own\n--ignore-file\n" + (conf / "rg.ignore").native() + "\n");
  test::write_fake_executable(
      conf, "pre",
      "while IFS= read -r l; do printf '%s as pre gave it\\n' \"$l\"; done < \"$1\"\n");
  test::write_file(conf / "running", "--pre=" + (conf / "pre").native() + "\n--pre-glob=*.txt\n");
  const fs::path configured = pop / "configured";
  for (const fs::path& in : {configured, configured / "lsub"}) {
    for (const char* name : {"keep.txt", "ign.txt"}) test::write_file(in / name, "TEXT\n");
  }
  // A version manager's shim that picks its rg by a file of the folder it
  // runs in (a copy outside the system's folders), else the system's.
  const fs::path shimmed = pop / "shimmed";
  const fs::path versions = pop / "vm/rg";
  fs::create_directories(versions / "13");
  fs::copy_file(fs::canonical(*rg_), versions / "13/rg");
  test::write_fake_executable(pop / "shims", "rg",
                              "if [ -f .rg-version ]; then read -r v < .rg-version; exec '" +
                                  versions.native() + "'/\"$v\"/rg \"$@\"; fi\nexec '" +
                                  fs::canonical(*rg_).native() + "' \"$@\"\n");
  test::write_file(shimmed / ".rg-version", "13\n");
  for (const fs::path& in : {shimmed, shimmed / "lsub"})
    test::write_file(in / "keep.txt", "TEXT\n");
  // A shim that cannot run where it cannot read the folder's
  // ".tool-versions", in a repository whose ".tool-versions" is a link to
  // the user's own (never run unbound for it).
  test::write_file(pop / "home-tool-versions", "ripgrep 14\n");
  test::write_fake_executable(
      pop / "tvshims", "rg",
      "if [ -e .tool-versions ] && ! { read -r v < .tool-versions; } 2>/dev/null; then\n"
      "  echo 'rg shim: cannot read .tool-versions' >&2; exit 126\nfi\nexec '" +
          fs::canonical(*rg_).native() + "' \"$@\"\n");
  const fs::path tv_linked = pop / "tool-versions-linked";
  for (const fs::path& in : {tv_linked, tv_linked / "lsub"})
    test::write_file(in / "keep.txt", "TEXT\n");
  fs::create_symlink(pop / "home-tool-versions", tv_linked / ".tool-versions");

  struct TreeRow {
    std::string name;
    fs::path ws;
    fs::path bin;
    std::optional<fs::path> rg_config = std::nullopt;
  };
  std::vector<TreeRow> trees = {
      {"linked ignore files", links, root_ / "rgbin"},
      {"ancestor .git a link", linked_git / "lsub", root_ / "rgbin"},
      {"linked worktree", worktree, root_ / "rgbin"},
      {"past PATH_MAX", deep_ws, root_ / "rgbin"},
      {"rg configuration naming files", configured, root_ / "rgbin", conf / "naming"},
      {"rg configuration running a program", configured, root_ / "rgbin", conf / "running"},
      {"per-project shim", shimmed, pop / "shims"},
      {"shim reading a repository link", tv_linked, pop / "tvshims"},
  };
  for (const auto& [name, ws] : secret_trees) trees.push_back({name, ws, root_ / "rgbin"});
  for (const TreeRow& tree : trees) {
    const std::string& name = tree.name;
    const fs::path& ws = tree.ws;
    const Place place{ws, tree.bin};
    const test::ScopedEnv rg_config("RIPGREP_CONFIG_PATH",
                                    tree.rg_config ? tree.rg_config->c_str() : nullptr);
    for (const ToolColumn* column : {&grep, &grep_rg}) {
      // GNU grep honours no ignore file: only the deep tree is its.
      if (column == &grep && ws != deep_ws) continue;
      for (const Form& form : kTreeForms) {
        if (form.path != std::string_view(".") && !fs::exists(ws / form.path)) continue;
        table[column->label + (" | " + (name + (", " + (form.name + suffix))))] =
            call(*column, profile, arguments(form), false, &place);
      }
    }
  }
}

// Compares the rows of `profile` with the committed table, or writes them
// into it (the other profiles' rows kept) when TESSARON_UPDATE_ANSWERS is
// set.
void ToolAnswers::check(const Profile& profile) {
  const std::string suffix = std::string(" | ") + profile.label;
  const auto ours = [&](const std::string& key) { return key.ends_with(suffix); };
  Table table = answers(profile);
  const fs::path file = TESSARON_TOOL_ANSWERS;
  Table committed = read_table(file);
  // Without `rg` its rows cannot be answered here: they are kept as
  // committed, neither compared nor dropped.
  if (!rg_) {
    for (const auto& [key, value] : committed) {
      if (key.starts_with("grep(rg) | ") && ours(key)) table.emplace(key, value);
    }
    std::cout << "[ note ] no rg on PATH: the grep(rg) rows, its populations' too (a wrapper "
                 "script, its own loader, linked ignore files, worktrees, past PATH_MAX), are "
                 "not compared\n";
  }
  for (const auto& [prefix, why] : untried_) {
    for (const auto& [key, value] : committed) {
      if (key.starts_with(prefix) && ours(key)) table.emplace(key, value);
    }
    std::cout << "[ note ] the rows \"" << prefix << "…\" are not compared: " << why << "\n";
  }
  if (std::getenv("TESSARON_UPDATE_ANSWERS") != nullptr) {
    std::erase_if(committed, [&](const auto& row) { return ours(row.first); });
    committed.merge(table);
    write_table(file, committed);
    std::cout << "[ note ] wrote the rows of " << profile.label << " to " << file.native() << "\n";
    return;
  }

  std::string diff;
  std::size_t changed = 0;
  for (const auto& [key, answer] : table) {
    const auto it = committed.find(key);
    if (it != committed.end() && it->second == answer) continue;
    ++changed;
    if (it != committed.end()) diff += "- " + key + " | " + it->second + "\n";
    diff += "+ " + key + " | " + answer + "\n";
  }
  for (const auto& [key, answer] : committed) {
    if (!ours(key) || table.contains(key)) continue;
    ++changed;
    diff += "- " + key + " | " + answer + "\n";
  }
  EXPECT_EQ(changed, 0u) << "rows that differ from " << file.native() << ":\n"
                         << diff << "If the change is meant, write the table again:\n"
                         << kRegenerate
                         << "then read its diff and give the reason in the commit.\n";
}

// Run by the rows of the kernels (kFilters) only: under the filter its
// parent names, prints each row ("ROW <form> | <answer>"), or why the
// filter could not be installed ("UNTRIED: <why>").
TEST_F(ToolAnswers, UnderAFilterChild) {
  const char* how = std::getenv(kFilterVar);
  const char* label = std::getenv(kProfileVar);
  if (how == nullptr || label == nullptr || !rg_) {
    GTEST_SKIP() << "answers the table's rows under a filter when the table asks";
  }
  const Profile* profile = nullptr;
  for (const Profile& p : kProfiles) {
    if (std::string_view(p.label) == label) profile = &p;
  }
  ASSERT_NE(profile, nullptr) << label;
  if (auto why = test::refuse_landlock(how)) {
    std::cout << "UNTRIED: " << *why << "\n";
    return;
  }
  const test::ScopedCwd in_root(root_);
  for (const Form& form : kProgramForms) {
    const std::string text = answer(column_named("grep(rg)"), *profile, search_arguments(form));
    std::cout << "ROW " << form.name << " | " << text << "\n";
  }
}

TEST_F(ToolAnswers, LocalPolicyPromptsDenied) { check(kProfiles[0]); }
TEST_F(ToolAnswers, CloudProfile) { check(kProfiles[1]); }
TEST_F(ToolAnswers, LocalPolicyPromptsAllowed) { check(kProfiles[2]); }

}  // namespace tool_answers_test
}  // namespace tessaron::core
