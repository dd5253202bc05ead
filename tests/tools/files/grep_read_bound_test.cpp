#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/unique_fd.h"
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

// The walk for ignore files that lead outside goes one folder at a time
// and leaves at its stop: a cancelled search makes no bound (and so starts
// nothing), however large its tree; an uncancelled one makes it.
TEST_F(GrepReadBoundTest, TheWalkForIgnoreLinksLeavesAtItsStop) {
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

}  // namespace files_grep_read_bound_test
}  // namespace tessaron::tools::files
