#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/descriptor_budget.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "support/deep_tree.h"
#include "support/mount_namespace.h"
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
  // A grep in the workspace whose bound keeps the folders it sees holding
  // no ignore source in `seen`.
  GrepTool tool_keeping(FoldersWithoutIgnoreSources& seen) const {
    ReadBoundMaker bound = [ws = ws_, &seen](int folder, const std::string& program,
                                             const std::stop_token& stop) {
      base::UniqueFd workspace(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      return ReadBound::beneath(folder, program, stop, workspace.get(), &seen);
    };
    return GrepTool(
        ws_, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
        base::posix_child_ops(), std::move(bound));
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

// Waits until the times of `folders` lie the file system's step before
// the clock: only then may a search keep them as seen (a change within the
// same step could leave their times as they were).
void wait_past_the_clock(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    for (timespec now{};;) {
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (FoldersWithoutIgnoreSources::settled(st, now)) break;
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
  const GrepTool tool = tool_keeping(seen);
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

// A time is trusted only to its file system's step: one with a fraction
// of a second (a file system that keeps nanoseconds, stamped from the
// clock) must lie before the clock; one without (whole seconds, as ext2,
// ext3 and ext4 with 128-byte inodes keep, or two as FAT's) two seconds
// before it.
TEST(FoldersWithoutIgnoreSources, SettledOnlyAFileSystemStepBeforeTheClock) {
  const auto status = [](timespec mtime, timespec ctime) {
    struct stat st {};
    st.st_mtim = mtime;
    st.st_ctim = ctime;
    return st;
  };
  struct Row {
    const char* name;
    timespec mtime;
    timespec ctime;
    timespec clock;
    bool settled;
  };
  const Row rows[] = {
      {"nanoseconds, a tick before", {100, 400}, {100, 400}, {100, 500}, true},
      {"nanoseconds, at the clock", {100, 500}, {100, 400}, {100, 500}, false},
      {"whole seconds, in the clock's second", {100, 0}, {100, 0}, {100, 900000000}, false},
      {"whole seconds, in the next second", {100, 0}, {100, 0}, {101, 999999999}, false},
      {"whole seconds, two seconds on", {100, 0}, {100, 0}, {102, 0}, true},
      {"modified in whole seconds, changed in nanoseconds", {100, 0}, {99, 5}, {101, 0}, false},
      {"changed in whole seconds, modified in nanoseconds", {99, 5}, {100, 0}, {101, 0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FoldersWithoutIgnoreSources::settled(status(row.mtime, row.ctime), row.clock),
              row.settled);
  }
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

// What a program started under `bound` in the folder open at `folder`
// prints and how it ends ("<status>:<output>"), or why it did not start.
std::string run_under(const ReadBound& bound, int folder, const std::vector<std::string>& argv) {
  base::SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.cwd_fd = folder;
  options.new_process_group = true;
  options.stderr_mode = base::OutputMode::kNull;
  auto child = bound.spawn(options, base::WaitBounds(base::kNoDeadline, {}));
  if (!child) return "not started: " + child.error().message();
  std::string out;
  base::ChildPump pump(*child, {});
  for (auto ev = pump.next(base::kNoDeadline);
       ev.kind != base::PumpEvent::Kind::kDone && ev.kind != base::PumpEvent::Kind::kWaitFailed;
       ev = pump.next(base::kNoDeadline)) {
    if (ev.kind == base::PumpEvent::Kind::kStdout) out += ev.data;
  }
  auto status = child->wait(base::ChildWait(base::kNoDeadline, {}));
  return (status && status->code() ? std::to_string(*status->code()) : "unknown") + ":" + out;
}

// Every file and folder the bound opens to name it in a rule (the program,
// the system's folders, the ignore sources above, the user's configuration)
// is needed: where one cannot be opened for want of a descriptor, the rule
// set is not made and says so (EMFILE, ENFILE), never made without that
// rule — which refused the program its own file ("Permission denied") or
// read an ignore file as absent. Where room comes back while it waits, the
// bound is whole. Each open is made to fail at its turn through a seam, and
// the process's waits for room are a seam that gives room back when asked.
TEST_F(GrepReadBoundTest, EveryOpenShortOfDescriptorsFailsTheBoundOrWaitsForRoom) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  write_file(ws_ / ".gitignore", "ignored.txt\n");
  write_file(ws_ / ".git" / "info" / "exclude", "x\n");
  const fs::path home = base_ / "home";
  write_file(home / ".gitconfig", "[core]\n\texcludesFile = ~/ignore\n");
  write_file(home / "ignore", "y\n");
  test::ScopedEnv env_home("HOME", home.c_str());
  const fs::path config_home = home / ".config";
  test::ScopedEnv env_xdg("XDG_CONFIG_HOME", config_home.c_str());
  const std::string cat = find_on_path("cat").value_or("/bin/cat");
  base::UniqueFd workspace(::open(ws_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  base::UniqueFd folder(::open((ws_ / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto beneath = [&] { return ReadBound::beneath(folder.get(), cat, {}, workspace.get()); };
  std::size_t opens = 0;
  {
    base::OpenAnswersOnThisThread counted([&](int, const char*) {
      ++opens;
      return 0;
    });
    auto whole = beneath();
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(run_under(*whole, folder.get(), {cat, "in.txt"}), "0:inside-text\n");
  }
  ASSERT_GT(opens, 8u);

  base::DescriptorBudget& budget = base::DescriptorBudget::process();
  struct Row {
    const char* name;
    int error;
    std::size_t room_after_waits;  // 0: none comes back
  };
  const Row rows[] = {
      {"no descriptor free in the process", EMFILE, 0},
      {"no file free in the system", ENFILE, 0},
      {"a descriptor free again after three waits", EMFILE, 3},
  };
  for (const Row& row : rows) {
    for (std::size_t from = 0; from < opens; ++from) {
      SCOPED_TRACE(std::string(row.name) + ", from open " + std::to_string(from));
      std::size_t asked = 0;
      std::size_t waits = 0;
      bool full = false;
      budget.set_wait_for_room([&](std::size_t) {
        if (++waits == row.room_after_waits) full = false;
      });
      base::OpenAnswersOnThisThread shortage([&](int, const char*) {
        if (asked++ == from) full = true;
        return full ? row.error : 0;
      });
      auto made = beneath();
      budget.set_wait_for_room(nullptr);
      if (row.room_after_waits == 0) {
        ASSERT_FALSE(made) << "a rule set made without what it could not open";
        EXPECT_EQ(made.error().code, row.error);
      } else {
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(run_under(*made, folder.get(), {cat, "in.txt"}), "0:inside-text\n");
      }
    }
  }
  budget.measure_again();
}

// A verdict on the bound is never made from a try that lacked room: where
// the bound or the program's start found none (descriptors, memory, a
// process slot), nothing is kept and the lack is answered, and the next
// try with room decides as a fresh process would.
TEST_F(GrepReadBoundTest, AVerdictIsNeverMadeFromATryThatLackedRoom) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  base::UniqueFd folder(::open((ws_ / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto no_workspace = [] { return base::UniqueFd(); };
  const ReadBoundMaker real = [](int at, const std::string& program, const std::stop_token& stop) {
    return ReadBound::beneath(at, program, stop);
  };
  for (const int error : {EMFILE, ENFILE, ENOMEM}) {
    SCOPED_TRACE(error);
    BoundVerdicts verdicts;
    const ReadBoundMaker lacking = [error](int, const std::string&, const std::stop_token&) {
      return base::Result<ReadBound, base::OsError>(base::Err(base::OsError{error}));
    };
    auto short_of = verdicts.bounded("/bin/sh", folder.get(), no_workspace, lacking, {});
    ASSERT_FALSE(short_of);
    EXPECT_EQ(short_of.error().code, error);
    // An open of the decision's own that found no descriptor, through the seam.
    {
      base::OpenAnswersOnThisThread no_room([](int, const char*) { return EMFILE; });
      base::DescriptorBudget::process().set_wait_for_room([](std::size_t) {});
      auto opened = verdicts.bounded("/bin/sh", folder.get(), no_workspace, real, {});
      base::DescriptorBudget::process().set_wait_for_room(nullptr);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, EMFILE);
    }
    auto decided = verdicts.bounded("/bin/sh", folder.get(), no_workspace, real, {});
    ASSERT_TRUE(decided) << decided.error().message();
    EXPECT_EQ(*decided, Bounding::kBound);
  }
  base::DescriptorBudget::process().measure_again();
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

namespace tessaron::tools::files {
namespace files_grep_read_bound_test {

// A stand-in for ripgrep that opens the names it meant to search as it
// finds them (ripgrep does, after its listing): "in.txt" and "f", which a
// test makes a link to a secret, as an entry exchanged meanwhile.
constexpr const char* kOpensNames =
    "if [ \"$1\" = --version ]; then echo 'stand-in 1'; exit 0; fi\n"
    "for f in in.txt f; do\n"
    "  { while IFS= read -r l; do printf '%s:1:%s\\n' \"$f\" \"$l\"; done < \"$f\"; } 2>/dev/null\n"
    "done\n";

// What a ".git" file's "gitdir:" and a "commondir" say is only the name of
// a folder, reached one name at a time: a line holding a NUL names nothing
// (the kernel would have stopped there, at a secret, or at a folder whose
// "info/exclude" is one), so the entry exchanged for a link to it reads
// nothing. A "gitdir:" naming a folder outside (a linked worktree) still
// lets its exclude file be read, as git reads it. The ".git" file stands
// above the folder searched and in it.
TEST_F(GrepReadBoundTest, AGitFileOrCommondirNamesOnlyAFolder) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  const fs::path secret = base_ / "h" / ".ssh" / "id_x";
  write_file(secret, "SECRET-KEY-1\n");
  const fs::path other_git = base_ / "other" / ".git";
  write_file(other_git / "info" / "exclude", "SECRET-EXCLUDE-2\n");
  write_fake_executable(base_ / "bin", "rg", kOpensNames);
  const std::string nul(1, '\0');
  struct Row {
    const char* name;
    std::string git_file;                  // the ".git" file's text
    std::optional<std::string> commondir;  // ws/gd/commondir's, where one stands
    fs::path f;                            // what d/f leads to
    bool reads_it;
  };
  const Row rows[] = {
      {"commondir: a secret's path and a NUL", "gitdir: {GD}\n", secret.string() + nul + "\n",
       secret, false},
      {"commondir: a folder's path, a NUL and more", "gitdir: {GD}\n",
       other_git.string() + nul + "/x\n", other_git / "info" / "exclude", false},
      {"gitdir: a folder's path and a NUL", "gitdir: " + other_git.string() + nul + "\n",
       std::nullopt, other_git / "info" / "exclude", false},
      {"gitdir: a folder's path, a control character", "gitdir: " + other_git.string() + "\x1b\n",
       std::nullopt, other_git / "info" / "exclude", false},
      {"gitdir: a linked worktree's folder", "gitdir: " + other_git.string() + "\n", std::nullopt,
       other_git / "info" / "exclude", true},
      {"commondir: the main folder of a linked worktree", "gitdir: {GD}\n", "../../other/.git\n",
       other_git / "info" / "exclude", true},
  };
  for (const Row& row : rows) {
    for (const fs::path& holder : {ws_, ws_ / "d"}) {
      SCOPED_TRACE(std::string(row.name) + (holder == ws_ ? ", above" : ", in the folder"));
      fs::remove_all(ws_ / "gd");
      fs::remove(ws_ / ".git");
      fs::remove(ws_ / "d" / ".git");
      fs::remove(ws_ / "d" / "f");
      fs::create_directories(ws_ / "gd");
      std::string git_file = row.git_file;
      if (const std::size_t at = git_file.find("{GD}"); at != std::string::npos) {
        git_file.replace(at, 4, holder == ws_ ? "gd" : "../gd");
      }
      write_file(holder / ".git", git_file);
      // "../../other/.git" from ws/gd is base/other/.git.
      if (row.commondir) write_file(ws_ / "gd" / "commondir", *row.commondir);
      fs::create_symlink(row.f, ws_ / "d" / "f");
      const GrepTool tool(ws_, base_ / "bin", base::real_clock(), {}, base::posix_child_ops(), {},
                          std::make_shared<BoundVerdicts>());
      const std::string said = text_of(tool.execute({{"pattern", "x"}, {"path", "d"}}, {}));
      EXPECT_NE(said.find("in.txt:1:inside-text"), std::string::npos) << said;
      EXPECT_EQ(said.find("SECRET") != std::string::npos, row.reads_it) << said;
    }
  }
}

// A script (a version manager's shim) that answers bound in a folder no
// repository controls but fails bound in the project's folder is never run
// unbound there: where what it lacks is what a link of the repository
// leads to outside, it runs bound and its own error is answered with a
// sentence naming the bound; where it lacks a file of the project above
// the folder searched, it runs bound with the workspace readable. Either
// way the entry exchanged for a link to a secret reads nothing.
TEST_F(GrepReadBoundTest, AShimThatFailsBoundOnlyInTheProjectIsNeverUnbound) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  const fs::path secret = base_ / "h" / ".ssh" / "id_x";
  write_file(secret, "SECRET-KEY-1\n");
  write_file(base_ / "h" / ".tool-versions", "ripgrep 14\n");
  // Reads the project's .tool-versions here and in the folder above.
  write_fake_executable(
      base_ / "shims", "rg",
      std::string("for t in .tool-versions ../.tool-versions; do\n"
                  "  if [ -e \"$t\" ] && ! { read -r v < \"$t\"; } 2>/dev/null; then\n"
                  "    echo \"rg shim: cannot read $t\" >&2; exit 126\n"
                  "  fi\n"
                  "done\n") +
          kOpensNames);
  struct Row {
    const char* name;
    std::function<void(const fs::path& ws)> make;
    std::string answer;
  };
  const Row rows[] = {
      {"a repository link to the user's own file",
       [&](const fs::path& ws) {
         fs::create_symlink(base_ / "h" / ".tool-versions", ws / "d" / ".tool-versions");
       },
       std::string("Error: rg shim: cannot read .tool-versions\n") + kRefusedHereNote},
      {"a regular file of the project above the folder",
       [](const fs::path& ws) { write_file(ws / ".tool-versions", "ripgrep 14\n"); },
       "in.txt:1:inside-text"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path ws = base_ / ("project" + std::to_string(n++));
    write_file(ws / "d" / "in.txt", "inside-text\n");
    fs::create_symlink(secret, ws / "d" / "f");
    row.make(ws);
    const GrepTool tool(ws, base_ / "shims", base::real_clock(), {}, base::posix_child_ops(), {},
                        std::make_shared<BoundVerdicts>());
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(text_of(tool.execute({{"pattern", "x"}, {"path", "d"}}, {})), row.answer);
    }
  }
}

// How a file system that keeps whole seconds gives a folder's times: every
// folder stamped in one second, the clock `clock`.
class WholeSecondTimes : public FoldersWithoutIgnoreSources {
 public:
  timespec now() const override { return clock; }
  void as_kept(struct stat& folder) const override {
    folder.st_mtim = {second, 0};
    folder.st_ctim = {second, 0};
  }
  time_t second = 1000;
  timespec clock{1000, 500000000};
};

// On a file system whose times are whole seconds, an ignore file made in
// the same second as a search is honoured by the next: a folder is kept
// only two seconds after its time, as the seam's file system gives it.
TEST_F(GrepReadBoundTest, AFolderWithWholeSecondTimesIsKeptOnlyPastItsStep) {
  if (auto reason = no_landlock(ws_)) GTEST_SKIP() << *reason;
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  fs::create_directories(ws_ / ".git");
  write_file(ws_ / "d" / "e" / "a.txt", "needle a\n");
  write_file(ws_ / "d" / "e" / "b.log", "needle b\n");
  WholeSecondTimes seen;
  const GrepTool tool = tool_keeping(seen);
  const nlohmann::json search = {{"pattern", "needle"}, {"path", "d/e"}};
  const auto kept = [&](const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    seen.as_kept(st);
    return seen.holds_none(st);
  };
  struct Row {
    const char* name;
    timespec clock;
    bool kept;
  } rows[] = {
      {"the clock in the folder's second", {1000, 500000000}, false},
      {"the clock in the next second", {1001, 999999999}, false},
      {"the clock two seconds on", {1002, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seen.clock = row.clock;
    fs::remove(ws_ / "d" / ".ignore");
    EXPECT_EQ(sorted_lines(text_of(tool.execute(search, {}))),
              "./a.txt:1:needle a\n./b.log:1:needle b");
    EXPECT_EQ(kept(ws_ / "d"), row.kept);
    if (row.kept) continue;
    // Made in the same second: the file system leaves the folder's times.
    write_file(ws_ / "d" / ".ignore", "*.log\n");
    EXPECT_EQ(text_of(tool.execute(search, {})), "./a.txt:1:needle a");
  }
}

// What a row run in a mount namespace gave: "" passes, "SKIP: …" skips the
// test with its reason, anything else fails it.
void expect_mounted_row(const base::Result<std::string, std::string>& outcome) {
  ASSERT_TRUE(outcome) << outcome.error();
  if (outcome->starts_with("SKIP: ")) GTEST_SKIP() << outcome->substr(6);
  EXPECT_EQ(*outcome, "");
}

// Runs `program` with `args`: "" where it ended with 0, else what it said.
std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  base::SpawnOptions options;
  options.program = program;
  options.args = args;
  auto ran = base::run_and_collect(
      options, base::ChildWait::within(std::chrono::minutes(1), std::stop_token{}));
  if (!ran) return program + ": " + ran.error().message();
  if (ran->status.code() != 0) return program + ": " + ran->out + ran->err;
  return "";
}

// A loop ext4 file system with 128-byte inodes keeps whole seconds: an
// ignore file made in the same second as a search is honoured by the next.
TEST(GrepOnMounts, AnIgnoreFileMadeInTheSameSecondOnWholeSecondTimesIsHonoured) {
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  std::string mkfs;
  for (const char* at : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
    if (::access(at, X_OK) == 0) mkfs = at;
  }
  if (mkfs.empty()) GTEST_SKIP() << "no mkfs.ext4 here";
  TempDir dir("grep-ext4");
  const fs::path base = fs::canonical(dir.path());
  const fs::path image = base / "ext4.img";
  const fs::path mounted = base / "m";
  fs::create_directories(mounted);
  { std::ofstream(image).close(); }
  fs::resize_file(image, 16 * 1024 * 1024);
  if (auto failed = run_tool(mkfs, {"-q", "-F", "-I", "128", image.string()}); !failed.empty()) {
    GTEST_SKIP() << "cannot make the file system: " << failed;
  }
  expect_mounted_row(test::in_mount_namespace([&]() -> std::string {
    if (auto failed = run_tool("mount", {"-o", "loop", image.string(), mounted.string()});
        !failed.empty()) {
      return "SKIP: cannot mount a loop device here: " + failed;
    }
    const fs::path ws = mounted / "ws";
    fs::create_directories(ws / ".git");
    write_file(ws / "d" / "e" / "a.txt", "needle a\n");
    write_file(ws / "d" / "e" / "b.log", "needle b\n");
    base::UniqueFd held(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (auto reason = no_landlock(ws)) return "SKIP: " + *reason;
    // Early in a second, the folder's times stamped in it.
    for (timespec now{};;) {
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_nsec < 300000000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::utimensat(AT_FDCWD, (ws / "d").c_str(), nullptr, 0);
    struct stat st {};
    ::stat((ws / "d").c_str(), &st);
    if (st.st_mtim.tv_nsec != 0) return "SKIP: this ext4 keeps nanoseconds with 128-byte inodes";
    FoldersWithoutIgnoreSources seen;
    const ReadBoundMaker bound = [&](int folder, const std::string& program,
                                     const std::stop_token& stop) {
      return ReadBound::beneath(folder, program, stop, held.get(), &seen);
    };
    const GrepTool tool(
        ws, std::nullopt, base::real_clock(), [](const std::string&) { return true; },
        base::posix_child_ops(), bound, std::make_shared<BoundVerdicts>());
    const nlohmann::json search = {{"pattern", "needle"}, {"path", "d/e"}};
    std::string said = sorted_lines(text_of(tool.execute(search, {})));
    if (said != "./a.txt:1:needle a\n./b.log:1:needle b") return "first search: " + said;
    write_file(ws / "d" / ".ignore", "*.log\n");
    said = text_of(tool.execute(search, {}));
    if (said != "./a.txt:1:needle a") return "after the ignore file: " + said;
    return "";
  }));
}

// A workspace reached through a bind mount and searched by its other path:
// whose folder each is, is told by device and inode, so the user's link
// above the workspace's other path is followed, as ripgrep alone follows
// it.
TEST(GrepOnMounts, AWorkspaceSearchedByTheOtherPathOfABindMount) {
  if (!command_exists("rg")) GTEST_SKIP() << "rg is not installed";
  TempDir dir("grep-bind");
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "data" / "ws" / ".git");
  fs::create_directories(r / "b" / "ws");
  for (const char* name : {"e.txt", "f.log", "g.md"}) {
    write_file(r / "data" / "ws" / "d" / name, "x\n");
  }
  write_file(r / "dot" / "ign2", "*.md\n");
  fs::create_symlink(r / "dot" / "ign2", r / "data" / ".ignore");
  expect_mounted_row(test::in_mount_namespace([&]() -> std::string {
    if (::mount((r / "data" / "ws").c_str(), (r / "b" / "ws").c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      return std::string("SKIP: cannot bind-mount here: ") + std::strerror(errno);
    }
    const GrepTool tool(
        r / "b" / "ws", std::nullopt, base::real_clock(), [](const std::string&) { return true; },
        base::posix_child_ops(), {}, std::make_shared<BoundVerdicts>());
    const std::string said = sorted_lines(text_of(
        tool.execute({{"pattern", "x"}, {"path", (r / "data" / "ws" / "d").string()}}, {})));
    return said == "./e.txt:1:x\n./f.log:1:x" ? "" : "answered: " + said;
  }));
}

}  // namespace files_grep_read_bound_test
}  // namespace tessaron::tools::files
