#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "support/deep_tree.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/files/grep_tool.h"
#include "tools/files/read_bound.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_grep_read_bound_test {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_fake_executable;
using test::write_file;

// Why the kernel cannot bound a search here, or nothing where it can.
std::optional<std::string> no_landlock(const fs::path& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto bound = ReadBound::beneath(fd.get(), "/bin/sh");
  if (bound) return std::nullopt;
  return "the kernel offers no Landlock here: " + bound.error().message();
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

base::Result<ReadBound, base::OsError> kernel_without_landlock(int, const std::string&,
                                                               const std::stop_token&) {
  return base::Err(base::OsError{ENOSYS});
}

class GrepReadBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(ws_ / "d" / "in.txt", "inside-text\n");
    write_file(outside_ / "f.txt", "outside-text\n");
    write_file(outside_ / "s", "outside-folder-text\n");
  }
  TempDir dir_{"grep-bound"};
  fs::path base_ = fs::canonical(dir_.path());
  fs::path ws_ = base_ / "ws";
  fs::path outside_ = base_ / "outside";
};

// `d/f` and `d/sub` stand for an entry and a folder that were exchanged
// for links outside after the program listed them: the program that
// opens them by name now (ripgrep does; the stand-in does so every time)
// reads nothing outside under the kernel's bound. Where there is no bound
// the same program runs unbound (the bound is an addition, never another
// program in its place): rg follows no link below its folder, the
// stand-in reads what the links lead to. The answer holds what is inside
// in every row.
TEST_F(GrepReadBoundTest, AnEntryExchangedForALinkOutsideIsNotRead) {
  fs::create_symlink(outside_ / "f.txt", ws_ / "d" / "f");
  fs::create_symlink(outside_, ws_ / "d" / "sub");
  // Builtins only: read each name as ripgrep would after its listing.
  write_fake_executable(base_ / "bin", "rg",
                        "if [ \"$1\" = --version ]; then echo 'stand-in 1'; exit 0; fi\n"
                        "for f in in.txt f sub/s; do\n"
                        "  { while IFS= read -r l; do printf '%s:1:%s\\n' \"$f\" \"$l\"; done"
                        " < \"$f\"; } 2>/dev/null\n"
                        "done\n"
                        "for e in sub/*; do printf 'listed:%s\\n' \"$e\"; done\n");
  const auto landlock_missing = no_landlock(ws_);
  struct Row {
    const char* name;
    bool stand_in;  // the stand-in rg beside the executable
    bool rg;        // else rg on PATH (where it is)
    bool kernel_bound;
    std::string inside;
    bool reads_outside = false;
  };
  const Row rows[] = {
      {"a program opening entries by name, bound", true, false, true, "in.txt:1:inside-text"},
      {"rg, bound", false, true, true, "./in.txt:1:inside-text"},
      {"GNU grep, bound", false, false, true, "./in.txt:1:inside-text"},
      {"no bound: the program, unbound", true, false, false, "in.txt:1:inside-text", true},
      {"no bound: rg, unbound", false, true, false, "./in.txt:1:inside-text"},
      {"no bound: GNU grep, unbound", false, false, false, "./in.txt:1:inside-text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.kernel_bound && landlock_missing) {
      std::cout << "skipped row: " << *landlock_missing << "\n";
      continue;
    }
    if (row.rg && !command_exists("rg")) {
      std::cout << "skipped row: rg is not installed\n";
      continue;
    }
    for (const fs::path& cwd : {ws_, fs::relative(ws_, fs::current_path())}) {
      const GrepTool tool(
          cwd, row.stand_in ? std::optional(base_ / "bin") : std::nullopt, base::real_clock(),
          [&row](const std::string&) { return row.rg; }, base::posix_child_ops(),
          row.kernel_bound ? ReadBoundMaker{} : ReadBoundMaker(kernel_without_landlock));
      const std::string said = text_of(tool.execute({{"pattern", "text"}, {"path", "d"}}, {}));
      EXPECT_NE(said.find(row.inside), std::string::npos) << said;
      EXPECT_EQ(said.find("outside") != std::string::npos, row.reads_outside) << said;
      EXPECT_EQ(said.find("listed:sub/s") != std::string::npos, row.reads_outside) << said;
    }
  }
}

// Under the bound ripgrep still honours the ignore files above the folder
// searched and the user's global one, as unbound.
TEST_F(GrepReadBoundTest, IgnoreFilesAboveAndGlobalStillApply) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  fs::create_directories(base_ / ".git");
  write_file(base_ / ".gitignore", "by_parent.txt\n");
  write_file(base_ / "home" / ".gitconfig", "[core]\n\texcludesFile = ~/global_ignore\n");
  write_file(base_ / "home" / "global_ignore", "by_global.txt\n");
  test::ScopedEnv home("HOME", (base_ / "home").c_str());
  test::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  for (const char* name : {"kept.txt", "by_parent.txt", "by_global.txt"}) {
    write_file(ws_ / "d" / name, "hello\n");
  }
  const GrepTool tool(ws_, std::nullopt, base::real_clock(),
                      [](const std::string&) { return true; });
  EXPECT_EQ(text_of(tool.execute({{"pattern", "hello"}, {"path", "d"}}, {})), "./kept.txt:1:hello");
}

// Waits until the file system's clock has passed the times of `folders`:
// only then may a search keep them as seen (a change within the same tick
// could leave their times as they were).
void wait_past_the_clock(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    for (timespec now{};;) {
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec > st.st_ctim.tv_sec ||
          (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Folders above seen holding no ignore source are not looked into again
// while they stand unchanged; an ignore file made in one since is honoured
// by the next search.
TEST_F(GrepReadBoundTest, AnIgnoreFileMadeAboveSinceTheLastSearchIsHonoured) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  write_file(ws_ / "d" / "kept.txt", "hello\n");
  write_file(ws_ / "d" / "later.txt", "hello\n");
  {
    base::UniqueFd held(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!FoldersWithoutIgnoreSources::kept_on(held.get())) {
      GTEST_SKIP() << "the temporary folder's file system is not one whose folders are kept";
    }
  }
  wait_past_the_clock({ws_ / "d", ws_, base_});
  FoldersWithoutIgnoreSources seen;
  const ReadBoundMaker bound = [&](int folder, const std::string& program,
                                   const std::stop_token& stop) {
    base::UniqueFd workspace(::open(ws_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return ReadBound::beneath(folder, program, stop, workspace.get(), &seen);
  };
  const GrepTool tool(
      ws_, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
      base::posix_child_ops(), bound);
  const nlohmann::json search = {{"pattern", "hello"}, {"path", "d"}};
  EXPECT_EQ(sorted_lines(text_of(tool.execute(search, {}))),
            "./kept.txt:1:hello\n./later.txt:1:hello");
  struct stat above {};
  ASSERT_EQ(::stat(base_.c_str(), &above), 0);
  ASSERT_TRUE(seen.holds_none(above)) << "the folder above was not kept: nothing is tried";

  fs::create_directories(base_ / ".git");
  write_file(base_ / ".gitignore", "later.txt\n");
  EXPECT_EQ(text_of(tool.execute(search, {})), "./kept.txt:1:hello");
}

// A folder is kept only with times before the clock read before its status
// was taken, and only while it keeps them.
TEST(FoldersWithoutIgnoreSources, KeptOnlyWhileUnchangedAndOlderThanTheClock) {
  const auto status = [](ino_t ino, long mtime, long ctime) {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = ino;
    st.st_mtim = {mtime, 0};
    st.st_ctim = {ctime, 0};
    return st;
  };
  struct Row {
    const char* name;
    struct stat kept;
    struct stat now;
    bool holds_none;
  };
  const timespec clock{100, 0};
  const Row rows[] = {
      {"older than the clock, unchanged", status(1, 90, 95), status(1, 90, 95), true},
      {"modified in the clock's tick", status(2, 100, 95), status(2, 100, 95), false},
      {"its status changed in the tick", status(3, 90, 100), status(3, 90, 100), false},
      {"an entry made since", status(4, 90, 95), status(4, 101, 101), false},
      {"its status changed since", status(5, 90, 95), status(5, 90, 101), false},
      {"another folder", status(6, 90, 95), status(16, 90, 95), false},
  };
  FoldersWithoutIgnoreSources seen;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seen.remember(row.kept, clock);
    EXPECT_EQ(seen.holds_none(row.now), row.holds_none);
  }
  // Seen again with times past the clock, a folder kept before is let go.
  seen.remember(status(1, 100, 100), clock);
  EXPECT_FALSE(seen.holds_none(status(1, 90, 95)));
}

// Folders are kept only on file systems that move a folder's times on at
// every entry made, removed or renamed: never on one that makes up its
// folders' times (procfs, sysfs).
TEST(FoldersWithoutIgnoreSources, KeptOnlyOnFileSystemsThatMoveFolderTimesOn) {
  struct Row {
    const char* folder;
    bool kept;
  };
  for (const Row& row : {Row{"/proc", false}, Row{"/sys", false}, Row{"/dev/shm", true}}) {
    SCOPED_TRACE(row.folder);
    base::UniqueFd held(::open(row.folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.valid()) {
      std::cout << "skipped row: " << row.folder << " is not here\n";
      continue;
    }
    EXPECT_EQ(FoldersWithoutIgnoreSources::kept_on(held.get()), row.kept);
  }
}

// Finding rg starts no program: a `which` that would hang is never run,
// and the search answers with rg from PATH or, without one, with grep.
TEST_F(GrepReadBoundTest, FindingRgStartsNoChild) {
  const fs::path marker = base_ / "which-ran";
  write_fake_executable(base_ / "with_rg", "which",
                        "touch '" + marker.string() + "'\nexec sleep 1000\n");
  write_fake_executable(base_ / "with_rg", "rg", "printf 'from-rg:1:x\\n'\n");
  write_fake_executable(base_ / "without_rg", "which",
                        "touch '" + marker.string() + "'\nexec sleep 1000\n");
  const auto grep = find_on_path("grep");
  ASSERT_TRUE(grep);
  fs::create_symlink(*grep, base_ / "without_rg" / "grep");
  struct Row {
    const char* folder;
    std::string expected;
  } rows[] = {{"with_rg", "from-rg:1:x"}, {"without_rg", "./in.txt:1:inside-text"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string path = (base_ / row.folder).string();
    test::ScopedEnv env("PATH", path.c_str());
    // With the kernel's bound where there is one, and without.
    const GrepTool tool(ws_, std::nullopt);
    EXPECT_EQ(text_of(tool.execute({{"pattern", "text"}, {"path", "d"}}, {})), row.expected);
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The look for ignore files above goes one folder at a time and leaves
// at its stop: a cancelled search makes no bound (and so starts nothing);
// an uncancelled one makes it, whatever lies below the folder.
TEST_F(GrepReadBoundTest, TheLookForIgnoreFilesLeavesAtItsStop) {
  if (auto why = no_landlock(ws_)) GTEST_SKIP() << *why;
  for (int i = 0; i < 50; ++i) fs::create_directories(ws_ / ("f" + std::to_string(i)) / "g");
  base::UniqueFd fd(::open(ws_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::stop_source cancel;
  EXPECT_TRUE(ReadBound::beneath(fd.get(), "/bin/sh", cancel.get_token()));
  cancel.request_stop();
  auto stopped = ReadBound::beneath(fd.get(), "/bin/sh", cancel.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ECANCELED);
}

// A repository that holds a link to a secret outside it, named as an
// ignore source at the top or below the folder searched, never shows the
// secret: under the bound the link is not followed and its target is not
// readable, so a program that opens a searched name exchanged for a link
// to it meanwhile (the stand-in does so every time) reads nothing either;
// unbound, rg reads the link as an ignore file and its error names the
// file and the line, never the line itself.
TEST_F(GrepReadBoundTest, ARepositoryLinkToASecretIsNeverShown) {
  const fs::path secret = base_ / "h" / ".ssh" / "id_test";
  write_file(secret, "{\"auth\": {\"token\": \"SECRET-TOKEN-1\"}}\n[SECRET-KEY-2\n");
  test::ScopedEnv home("HOME", (base_ / "h").c_str());
  write_file(ws_ / "d" / "a.txt", "needle here\n");
  write_file(ws_ / "d" / "sub" / "s.txt", "needle below\n");
  fs::create_symlink(secret, ws_ / "d" / "b.txt");  // the exchanged entry
  write_fake_executable(base_ / "bin", "rg",
                        "if [ \"$1\" = --version ]; then echo 'stand-in 1'; exit 0; fi\n"
                        "for f in a.txt b.txt; do\n"
                        "  { while IFS= read -r l; do printf '%s:1:%s\\n' \"$f\" \"$l\"; done"
                        " < \"$f\"; } 2>/dev/null\n"
                        "done\n");
  const auto landlock_missing = no_landlock(ws_);
  const bool have_rg = command_exists("rg");
  const char* links[] = {".gitignore",    ".ignore",    ".rgignore",   ".git",
                         "d/sub/.ignore", "d/sub/.git", "d/.gitignore"};
  for (const char* link : links) {
    fs::remove_all(ws_ / ".git");
    if (std::string_view(link) != ".git") fs::create_directories(ws_ / ".git");
    fs::create_symlink(secret, ws_ / link);
    for (const bool bound : {true, false}) {
      if (bound && landlock_missing) continue;
      for (const bool stand_in : {false, true}) {
        // Unbound, the stand-in reads the exchanged entry: not bounded,
        // as the guide says.
        if ((!stand_in && !have_rg) || (stand_in && !bound)) continue;
        SCOPED_TRACE(std::string(link) + (bound ? ", bound" : ", unbound") +
                     (stand_in ? ", a program opening names" : ", rg"));
        const GrepTool tool(
            ws_, stand_in ? std::optional(base_ / "bin") : std::nullopt, base::real_clock(),
            [](const std::string&) { return true; }, base::posix_child_ops(),
            bound ? ReadBoundMaker{} : ReadBoundMaker(kernel_without_landlock),
            std::make_shared<BoundVerdicts>());
        const std::string said = text_of(tool.execute({{"pattern", "needle"}, {"path", "d"}}, {}));
        EXPECT_NE(said.find(stand_in ? "a.txt:1:needle here" : "./a.txt:1:needle here"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("SECRET"), std::string::npos) << said;
        EXPECT_EQ(said.find("auth"), std::string::npos) << said;
        // Bound, what the link leads to is not there for rg (a ".git" it
        // cannot read is named as such).
        if (bound && !stand_in) {
          EXPECT_NE(said.find("./sub/s.txt:1:needle below"), std::string::npos) << said;
        }
      }
    }
    fs::remove(ws_ / link);
  }
}

// What ripgrep's errors quote of an ignore file's line is left out, bound
// or not: the file and the line are named.
TEST_F(GrepReadBoundTest, AnIgnoreFilesErrorNamesTheLineNotItsText) {
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  fs::create_directories(ws_ / ".git");
  write_file(ws_ / ".gitignore", "{\"auth\": {\"token\": \"SECRET-1\"}}\n");
  write_file(ws_ / "d" / "a.txt", "needle\n");
  for (const bool bound : {true, false}) {
    if (bound && no_landlock(ws_)) continue;
    SCOPED_TRACE(bound ? "bound" : "unbound");
    const GrepTool tool(
        ws_, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
        base::posix_child_ops(), bound ? ReadBoundMaker{} : ReadBoundMaker(kernel_without_landlock),
        std::make_shared<BoundVerdicts>());
    EXPECT_EQ(text_of(tool.execute({{"pattern", "needle"}, {"path", "d"}}, {})),
              "./a.txt:1:needle\n\n[not searched: " + (ws_ / ".gitignore").string() +
                  ": line 1: error parsing glob]");
  }
}

// A link the repository holds that leads inside the workspace is honoured
// above the folder searched; the user's ignore files above the workspace
// are honoured through links wherever they lead; core.excludesFile is the
// first one named, as ripgrep reads it.
TEST_F(GrepReadBoundTest, LinksInsideTheWorkspaceAndTheUsersOwnAreHonoured) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  fs::create_directories(ws_ / ".git");
  write_file(ws_ / "rules" / "gitignore", "by_ws_link.txt\n");
  fs::create_symlink("rules/gitignore", ws_ / ".gitignore");
  write_file(base_ / "dot" / "ignore", "by_user_link.txt\n");
  fs::create_symlink("dot/ignore", base_ / ".ignore");
  write_file(base_ / "h" / "first", "by_first.txt\n");
  write_file(base_ / "h" / "second", "by_second.txt\n");
  write_file(base_ / "h" / ".gitconfig",
             "[core]\n\texcludesFile = ~/first\n[core]\n\texcludesFile = ~/second\n");
  test::ScopedEnv home("HOME", (base_ / "h").c_str());
  test::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  for (const char* name :
       {"kept.txt", "by_ws_link.txt", "by_user_link.txt", "by_first.txt", "by_second.txt"}) {
    write_file(ws_ / "d" / name, "hello\n");
  }
  const GrepTool tool(
      ws_, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
      base::posix_child_ops(), {}, std::make_shared<BoundVerdicts>());
  EXPECT_EQ(sorted_lines(text_of(tool.execute({{"pattern", "hello"}, {"path", "d"}}, {}))),
            "./by_second.txt:1:hello\n./kept.txt:1:hello");
}

// A folder searched beside the workspace: a folder the workspace lies
// below is the user's, its links followed wherever they lead; a folder
// above the one searched that the workspace does not lie below is the
// repository's, its links followed only into the workspace.
TEST_F(GrepReadBoundTest, AFolderBesideTheWorkspaceKeepsTheUsersFoldersAbove) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  write_file(outside_ / "dotfiles" / "ignore", "private.txt\n");
  fs::create_symlink(outside_ / "dotfiles" / "ignore", base_ / ".ignore");
  write_file(outside_ / "rules", "hidden.txt\n");
  fs::create_directories(base_ / "clone" / ".git");
  fs::create_symlink(outside_ / "rules", base_ / "clone" / ".ignore");
  for (const char* name : {"kept.txt", "private.txt", "hidden.txt"}) {
    write_file(base_ / "clone" / "sub" / name, "needle\n");
  }
  const GrepTool tool(
      ws_, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
      base::posix_child_ops(), {}, std::make_shared<BoundVerdicts>());
  EXPECT_EQ(sorted_lines(text_of(tool.execute(
                {{"pattern", "needle"}, {"path", (base_ / "clone" / "sub").string()}}, {}))),
            "./hidden.txt:1:needle\n./kept.txt:1:needle");
}

// Relative names in the user's configuration are ripgrep's: from the
// folder it searches, not from where the server runs.
TEST_F(GrepReadBoundTest, RelativeNamesInTheUsersConfigurationAreFromTheFolderSearched) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  fs::create_directories(ws_ / ".git");
  // ripgrep searches ws/d: "../../" is the folder that holds the workspace.
  write_file(base_ / "home" / ".gitconfig", "[core]\n\texcludesFile = ../../by-git\n");
  write_file(base_ / "by-git", "by_git.txt\n");
  write_file(base_ / "rgrc", "--ignore-file=../../by-rg\n");
  write_file(base_ / "by-rg", "by_rg.txt\n");
  for (const char* name : {"kept.txt", "by_git.txt", "by_rg.txt"}) {
    write_file(ws_ / "d" / name, "hello\n");
  }
  test::ScopedEnv home("HOME", (base_ / "home").c_str());
  test::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  test::ScopedEnv config("RIPGREP_CONFIG_PATH", "../../rgrc");
  const TempDir elsewhere("grep-elsewhere");
  const test::ScopedCwd in_elsewhere(elsewhere.path());
  const GrepTool tool(
      ws_, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
      base::posix_child_ops(), {}, std::make_shared<BoundVerdicts>());
  EXPECT_EQ(text_of(tool.execute({{"pattern", "hello"}, {"path", "d"}}, {})), "./kept.txt:1:hello");
}

// ripgrep's configuration: the files it names are the user's and honoured
// under the bound wherever they stand; one that runs a program on what it
// searches (--pre) runs unbound, as configured.
TEST_F(GrepReadBoundTest, RipgrepsConfigurationIsHonoured) {
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  write_file(outside_ / "rg.ignore", "ign.txt\n");
  write_file(outside_ / "naming", "--ignore-file\n" + (outside_ / "rg.ignore").string() + "\n");
  write_fake_executable(outside_, "pre",
                        "while IFS= read -r l; do printf '%s as pre gave it\\n' \"$l\"; done"
                        " < \"$1\"\n");
  write_file(outside_ / "running", "--pre=" + (outside_ / "pre").string() + "\n--pre-glob=*.txt\n");
  write_file(ws_ / "d" / "ign.txt", "hello\n");
  write_file(ws_ / "d" / "kept.txt", "hello\n");
  struct Row {
    const char* config;
    std::string answer;
  } rows[] = {{"naming", "./kept.txt:1:hello"},
              {"running", "./ign.txt:1:hello as pre gave it\n./kept.txt:1:hello as pre gave it"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    test::ScopedEnv config("RIPGREP_CONFIG_PATH", (outside_ / row.config).c_str());
    const GrepTool tool(
        ws_, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
        base::posix_child_ops(), {}, std::make_shared<BoundVerdicts>());
    const std::string said = text_of(tool.execute({{"pattern", "hello"}, {"path", "d"}}, {}));
    EXPECT_EQ(sorted_lines(said), row.answer);
  }
}

// A version manager's shim that picks its rg by a file of the folder it
// runs in is decided there: in the project that names a copy outside the
// system's folders, it runs unbound; elsewhere, bound, with the system's.
TEST_F(GrepReadBoundTest, AShimThatPicksByTheFolderIsDecidedThere) {
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  const fs::path rg = fs::canonical(*find_on_path("rg"));
  fs::create_directories(base_ / "vm" / "13");
  fs::copy_file(rg, base_ / "vm" / "13" / "rg");
  write_fake_executable(base_ / "shims", "rg",
                        "if [ -f .rg-version ]; then read -r v < .rg-version; exec '" +
                            (base_ / "vm").string() + "'/\"$v\"/rg \"$@\"; fi\nexec '" +
                            rg.string() + "' \"$@\"\n");
  write_file(ws_ / "project" / ".rg-version", "13\n");
  write_file(ws_ / "project" / "a.txt", "hello\n");
  write_file(ws_ / "other" / "b.txt", "hello\n");
  const std::string path = (base_ / "shims").string() + ":/usr/bin:/bin";
  test::ScopedEnv env("PATH", path.c_str());
  const GrepTool tool(ws_, std::nullopt, base::real_clock(), {}, base::posix_child_ops(), {},
                      std::make_shared<BoundVerdicts>());
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(text_of(tool.execute({{"pattern", "hello"}, {"path", "other"}}, {})),
              "./b.txt:1:hello");
    EXPECT_EQ(text_of(tool.execute({{"pattern", "hello"}, {"path", "project"}}, {})),
              "./a.txt:1:hello");
  }
}

// A search that starts in a folder past PATH_MAX answers, and what its
// program names through an entry exchanged meanwhile for a link outside
// (the stand-in lists such a folder and names what is there, as a program
// that may list every folder to learn where it is can) never reaches the
// answer: a name is shown only where it stands below the folder searched.
TEST_F(GrepReadBoundTest, PastPathMaxNoNameOutsideIsShown) {
  write_file(outside_ / "keys" / "known_hosts_SECRETNAME", "x\n");
  const fs::path deep = test::make_deep_folders(ws_, 17, 250);
  ASSERT_GT(deep.native().size(), static_cast<std::size_t>(PATH_MAX));
  test::write_file_in(deep, "made.txt", "hello made\n");
  test::make_link_in(deep, "sub", (outside_ / "keys").string());
  write_fake_executable(base_ / "bin", "rg",
                        "if [ \"$1\" = --version ]; then echo 'stand-in 1'; exit 0; fi\n"
                        "printf 'made.txt:1:hello made\\n'\n"
                        "printf './made.txt: Permission denied (os error 13)\\n' >&2\n"
                        "for e in sub/*; do printf './%s: No such file or directory\\n' \"$e\" >&2;"
                        " done\nexit 2\n");
  const auto landlock_missing = no_landlock(ws_);
  for (const bool bound : {true, false}) {
    if (bound && landlock_missing) continue;
    SCOPED_TRACE(bound ? "bound" : "unbound");
    const GrepTool tool(ws_, base_ / "bin", base::real_clock(), {}, base::posix_child_ops(),
                        bound ? ReadBoundMaker{} : ReadBoundMaker(kernel_without_landlock),
                        std::make_shared<BoundVerdicts>());
    const std::string said =
        text_of(tool.execute({{"pattern", "hello"}, {"path", deep.string()}}, {}));
    EXPECT_EQ(said,
              "made.txt:1:hello made\n\n[not searched: ./made.txt: Permission denied (os error "
              "13); an entry below the folder changed while it was searched]");
  }
  test::remove_tree(ws_);
}

}  // namespace files_grep_read_bound_test
}  // namespace tessaron::tools::files
