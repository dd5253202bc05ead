// The kernel's bound on the search program is an addition: wherever it
// cannot be added (no Landlock, a call of it refused, a program that cannot
// start under it), the search answers as the same program does unbound —
// never an error of the bound, never GNU grep in ripgrep's place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/spawn.h"
#include "support/eventually.h"
#include "support/landlock_filter.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/files/grep_tool.h"
#include "tools/files/read_bound.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_grep_bound_addition_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;
using test::write_fake_executable;
using test::write_file;

// What the test child (below) is told to refuse, by its environment.
constexpr const char* kRefuseVar = "TESSARON_TEST_REFUSE_LANDLOCK";

std::set<std::string> line_set(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A tree whose answers differ between ripgrep and GNU grep: ripgrep skips
// what .gitignore lists, hidden files and what .git holds.
void write_tree(const fs::path& ws) {
  fs::create_directories(ws / ".git");
  write_file(ws / ".git" / "config", "hello needle in git\n");
  write_file(ws / ".gitignore", "ignored.txt\n");
  write_file(ws / "ignored.txt", "hello needle ignored\n");
  write_file(ws / ".env", "hello needle hidden\n");
  write_file(ws / "sub" / "a.txt", "hello needle\n");
}
constexpr const char* kRgAnswer = "./sub/a.txt:1:hello needle";

// Whether the kernel bounds a program here at all.
bool kernel_bounds() { return static_cast<bool>(ReadBound::beneath(-1, "/bin/sh")); }

// Runs under a filter that the parent test names in the environment: the
// search answers with rg's own answer (exit 0), or the reason it could not
// be tried (exit 77, printed).
TEST(GrepUnderFilterChild, AnswersAsRgUnbound) {
  const char* how = std::getenv(kRefuseVar);
  if (how == nullptr) GTEST_SKIP() << "run by GrepBoundAdditionTest.UnderAFilter only";
  TempDir dir("grep-filtered");
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  write_tree(ws);
  if (auto why = test::refuse_landlock(how)) {
    std::cout << "UNTRIED: " << *why << "\n";
    std::exit(77);
  }
  const GrepTool tool(ws, std::nullopt);
  for (int call = 0; call < 2; ++call) {
    const ToolResult folder = tool.execute({{"pattern", "needle"}}, {});
    EXPECT_FALSE(folder.is_error);
    EXPECT_EQ(text_of(folder), kRgAnswer);
    const ToolResult one_file = tool.execute({{"pattern", "needle"}, {"path", "sub/a.txt"}}, {});
    EXPECT_EQ(text_of(one_file), "1:hello needle");
    EXPECT_EQ(text_of(tool.execute({{"pattern", "needle"}, {"include", "sub/*"}}, {})), kRgAnswer);
  }
}

class GrepBoundAdditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_on_path("rg")) GTEST_SKIP() << "rg is not installed: nothing to compare";
    rg_ = fs::canonical(*find_on_path("rg"));
    write_tree(ws_);
  }
  // The answer of a search through the tool as a host calls it, with
  // PATH `path` (rg found on it).
  std::string search(const std::string& path, const json& args) {
    test::ScopedEnv env("PATH", path.c_str());
    return text_of(GrepTool(ws_, std::nullopt).execute(args, {}));
  }
  TempDir dir_{"grep-addition"};
  fs::path base_ = fs::canonical(dir_.path());
  fs::path ws_ = base_ / "ws";
  fs::path rg_;
};

// A kernel without Landlock, a container's filter refusing it, and a
// filter refusing only landlock_restrict_self: rg answers unbound, in a
// test child of its own under the filter.
TEST_F(GrepBoundAdditionTest, UnderAFilter) {
  for (const char* how : {"enosys", "eperm", "restrict"}) {
    SCOPED_TRACE(how);
    base::SpawnOptions options;
    options.program = "/proc/self/exe";
    options.args = {"--gtest_filter=GrepUnderFilterChild.AnswersAsRgUnbound"};
    // The child runs the one test named, whatever shard of the suite
    // this process runs.
    options.env = {{kRefuseVar, how}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}};
    auto ran = base::run_and_collect(
        options, base::ChildWait::within(std::chrono::minutes(5), std::stop_token{}));
    ASSERT_TRUE(ran) << ran.error().message();
    if (ran->status.code() == 77) {
      std::cout << "skipped row " << how << ": " << ran->out.substr(ran->out.find("UNTRIED"))
                << "\n";
      continue;
    }
    EXPECT_EQ(ran->status.code(), 0) << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  }
}

// An rg that cannot start under the bound: a wrapper script that runs
// another file (as a version manager's shim), and an rg whose loader lies
// outside the system's folders (as a per-user prefix's). Each answers as
// rg does, folder, one file and with an include.
TEST_F(GrepBoundAdditionTest, AnRgThatCannotStartBoundRunsUnbound) {
  // The wrapper.
  const fs::path wrapped = base_ / "w" / "libexec" / "rg";
  fs::create_directories(wrapped.parent_path());
  fs::copy_file(rg_, wrapped);
  write_fake_executable(base_ / "w" / "bin", "rg", "exec '" + wrapped.string() + "' \"$@\"\n");
  // The own loader: a copy of rg whose interpreter is a copy of the
  // system's loader in a folder of its own. Its name must fit where the
  // system's stood.
  const std::string elf = slurp(rg_);
  const std::string system_loader = "/lib64/ld-linux-x86-64.so.2";
  const std::size_t at = elf.find(system_loader + '\0');
  std::optional<fs::path> own_loader_bin;
  std::string own_prefix_template = "/tmp/rgpXXXXXX";
  if (at != std::string::npos && ::mkdtemp(own_prefix_template.data()) != nullptr) {
    const fs::path prefix = own_prefix_template;
    const std::string loader = (prefix / "ld.so").string();
    fs::copy_file(fs::canonical(system_loader), loader);
    std::string patched = elf;
    patched.replace(at, system_loader.size(), std::string(system_loader.size(), '\0'));
    patched.replace(at, loader.size(), loader);
    fs::create_directories(prefix / "bin");
    std::ofstream(prefix / "bin" / "rg", std::ios::binary) << patched;
    fs::permissions(prefix / "bin" / "rg", fs::perms::owner_all);
    own_loader_bin = prefix / "bin";
  }
  struct Row {
    std::string name;
    std::string bin;
  };
  std::vector<Row> rows = {{"wrapper script", (base_ / "w" / "bin").string()}};
  if (own_loader_bin) {
    rows.push_back({"own loader", own_loader_bin->string()});
  } else {
    std::cout << "skipped row own loader: rg's interpreter is not " << system_loader << "\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = row.bin + ":/usr/bin:/bin";
    EXPECT_EQ(search(path, {{"pattern", "needle"}}), kRgAnswer);
    EXPECT_EQ(search(path, {{"pattern", "needle"}, {"path", "sub"}}), "./a.txt:1:hello needle");
    EXPECT_EQ(search(path, {{"pattern", "needle"}, {"path", "sub/a.txt"}}), "1:hello needle");
    EXPECT_EQ(search(path, {{"pattern", "needle"}, {"include", "sub/*"}}), kRgAnswer);
  }
  if (own_loader_bin) fs::remove_all(own_loader_bin->parent_path());
}

// The verdict is kept per program: a second call does not try the program
// again, a program changed in place is tried again, and a stand-in bound
// that fails makes the program run unbound, never GNU grep.
TEST_F(GrepBoundAdditionTest, DecidedOncePerProgram) {
  const fs::path tries = base_ / "tries";
  const auto fake = [&](const std::string& answer) {
    write_fake_executable(base_ / "bin", "rg",
                          "if [ \"$1\" = --version ]; then echo x >> '" + tries.string() +
                              "'; echo 'rg 1'; exit 0; fi\nprintf '" + answer + "\\n'\n");
  };
  fake("from-rg:1:one");
  const auto no_landlock = [](int, const std::string&,
                              const std::stop_token&) -> base::Result<ReadBound, base::OsError> {
    return base::Err(base::OsError{ENOSYS});
  };
  const GrepTool bound_tool(ws_, base_ / "bin");
  const GrepTool unbound_tool(ws_, base_ / "bin", base::real_clock(), {}, base::posix_child_ops(),
                              no_landlock);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(text_of(bound_tool.execute({{"pattern", "x"}}, {})), "from-rg:1:one");
    EXPECT_EQ(text_of(unbound_tool.execute({{"pattern", "x"}}, {})), "from-rg:1:one");
  }
  // Tried once where the kernel has a bound (bound, then unbound, to
  // compare: in the root, then, as a script, in the folder searched);
  // never where the stand-in refuses to make one.
  const std::string once = kernel_bounds() ? "x\nx\nx\nx\n" : "";
  EXPECT_EQ(slurp(tries), once);
  fake("from-rg:1:two");
  EXPECT_EQ(text_of(bound_tool.execute({{"pattern", "x"}}, {})), "from-rg:1:two");
  EXPECT_EQ(slurp(tries), once + once);
}

// Every step before the program starts is within the limit and the cancel:
// a bound whose reads never end (configuration on a mount that stops
// answering) is left to itself, the call answered at 30 s or on cancel.
TEST_F(GrepBoundAdditionTest, MakingTheBoundIsWithinTheLimitAndTheCancel) {
  write_fake_executable(base_ / "bin", "rg", "printf 'from-rg:1:x\\n'\n");
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "timer");
    auto release = std::make_shared<std::latch>(1);
    auto entered = std::make_shared<std::atomic<int>>(0);
    const auto stuck = [release, entered](
                           int, const std::string&,
                           const std::stop_token&) -> base::Result<ReadBound, base::OsError> {
      ++*entered;
      release->wait();
      return base::Err(base::OsError{EIO});
    };
    base::FakeClock clock;
    std::stop_source stop;
    ToolContext context;
    context.cancel = stop.get_token();
    const GrepTool tool(ws_, base_ / "bin", clock, {}, base::posix_child_ops(), stuck);
    std::optional<ToolResult> result;
    std::jthread runner([&] { result = tool.execute({{"pattern", "x"}}, context); });
    ASSERT_TRUE(clock.await_blocked_waits(1)) << (runner.join(), text_of(*result));
    ASSERT_TRUE(test::eventually([&] { return entered->load() > 0; }));
    if (cancel) {
      stop.request_stop();
    } else {
      clock.advance(std::chrono::seconds(30));
    }
    runner.join();
    EXPECT_EQ(text_of(*result), cancel ? "Search cancelled" : "Search timed out after 30s");
    release->count_down();
  }
}

// Every ignore source ripgrep honours is honoured bound as unbound, but
// for the repository's own links that lead outside it: ignore
// files that are links into a dotfiles folder, at the top and below; an
// ancestor ".git" that is a link; a linked worktree's ("gitdir:", then
// "commondir") exclude file; core.excludesFile named in a configuration
// that is a link, itself a link (which git then reads instead of the
// global ignore file). Each answer is rg's own, run unbound on the same
// tree.
TEST_F(GrepBoundAdditionTest, IgnoreSourcesThroughLinksAreHonoured) {
  const fs::path dot = base_ / "dotfiles";
  write_file(dot / "gitignore", "ign2.txt\n");
  write_file(dot / "global", "by_global.txt\n");
  write_file(dot / "excludes", "by_excludes.txt\n");
  write_file(dot / "gitconfig", "[core]\n\texcludesFile = ~/excludes\n");
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".config" / "git");
  fs::create_symlink(dot / "gitconfig", home / ".gitconfig");
  fs::create_symlink(dot / "excludes", home / "excludes");
  fs::create_symlink(dot / "global", home / ".config" / "git" / "ignore");
  test::ScopedEnv home_env("HOME", home.c_str());
  test::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);

  // Links to ignore files, at the top of the folder and below.
  const fs::path links = base_ / "links";
  fs::create_directories(links / ".git");
  fs::create_directories(links / "lsub");
  fs::create_symlink("../dotfiles/gitignore", links / ".gitignore");
  fs::create_symlink("../../dotfiles/gitignore", links / "lsub" / ".gitignore");
  // An ancestor ".git" that is a link to the git folder.
  const fs::path linked_git = base_ / "linked-git";
  write_file(base_ / "realgit" / "info" / "exclude", "excl.txt\n");
  fs::create_directories(linked_git / "sub");
  fs::create_symlink("../realgit", linked_git / ".git");
  // A linked worktree.
  const fs::path main_git = base_ / "main" / ".git";
  write_file(main_git / "info" / "exclude", "wtx.txt\n");
  write_file(main_git / "worktrees" / "wt" / "commondir", "../..\n");
  const fs::path worktree = base_ / "worktree";
  write_file(worktree / ".git", "gitdir: " + (main_git / "worktrees" / "wt").string() + "\n");
  for (const fs::path& folder : {links, links / "lsub", linked_git / "sub", worktree}) {
    for (const char* name :
         {"keep.txt", "ign2.txt", "excl.txt", "wtx.txt", "by_global.txt", "by_excludes.txt"}) {
      write_file(folder / name, "hello needle\n");
    }
  }
  // Ignore files the repository holds that lead outside it are not read
  // under the bound (git reads none through a link either); rg unbound
  // follows them.
  const bool bound = kernel_bounds();
  struct Row {
    const char* name;
    fs::path folder;
    std::set<std::string> lines;
    std::set<std::string> unread_under_bound = {};
  } rows[] = {
      {"linked ignore files",
       links,
       {"./keep.txt:1:hello needle", "./excl.txt:1:hello needle", "./wtx.txt:1:hello needle",
        "./by_global.txt:1:hello needle", "./lsub/keep.txt:1:hello needle",
        "./lsub/excl.txt:1:hello needle", "./lsub/wtx.txt:1:hello needle",
        "./lsub/by_global.txt:1:hello needle"},
       {"./ign2.txt:1:hello needle", "./lsub/ign2.txt:1:hello needle"}},
      {"an ancestor .git that is a link",
       linked_git / "sub",
       {"./keep.txt:1:hello needle", "./ign2.txt:1:hello needle", "./wtx.txt:1:hello needle",
        "./by_global.txt:1:hello needle"}},
      {"a linked worktree",
       worktree,
       {"./keep.txt:1:hello needle", "./ign2.txt:1:hello needle", "./excl.txt:1:hello needle",
        "./by_global.txt:1:hello needle"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // rg's own answer, unbound.
    base::SpawnOptions options;
    options.program = rg_.string();
    options.args = build_rg_args("needle", ".", std::nullopt, false);
    options.cwd = row.folder.string();
    auto own = base::run_and_collect(
        options, base::ChildWait::within(std::chrono::minutes(1), std::stop_token{}));
    ASSERT_TRUE(own);
    EXPECT_EQ(line_set(own->out), row.lines) << "rg itself";
    const GrepTool tool(row.folder, std::nullopt, base::real_clock(),
                        [](const std::string&) { return true; });
    std::set<std::string> answered = row.lines;
    if (bound) answered.insert(row.unread_under_bound.begin(), row.unread_under_bound.end());
    EXPECT_EQ(line_set(text_of(tool.execute({{"pattern", "needle"}}, {}))), answered);
  }
}

}  // namespace files_grep_bound_addition_test
}  // namespace tessaron::tools::files
