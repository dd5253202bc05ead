/*
 * Checks that a walk along a relative path from an open directory descriptor reaches real
 * directories only, and reports where and why it stopped. The fixture builds a root and a sibling
 * tree outside it, with links leading from one to the other, and compares the outside tree before
 * and after each of its tests. A replaced openat injects failures and directory swaps at a chosen
 * step of the walk. The last test does without the fixture and runs under an ordinary user,
 * because permission bits do not hold back a privileged one.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/remove_tree.h"
#include "support/as_user.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace beneath_test {

namespace fs = std::filesystem;
using Kind = BeneathError::Kind;
using test::read_file;
using test::TempDir;
using test::write_file;

// Compares device and inode, so the answer does not depend on the path by which the descriptor was
// reached. lstat does not follow a link standing at dir, so such a link never counts as the
// directory it points to. If either call fails the answer is false.
bool same_directory(int fd, const fs::path& dir) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(dir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(outside_ / "f.txt", "outside");
    write_file(root_ / "a" / "b" / "f.txt", "inside");
    write_file(root_ / "file", "a file");
    fs::create_directory_symlink(outside_, root_ / "link-out");
    // Points back to its own parent, so a/link-in/b names a directory that exists inside the root;
    // a refusal there comes from the link itself and not from where it leads.
    fs::create_directory_symlink(root_ / "a", root_ / "a" / "link-in");
    fs::create_symlink(dir_ / "nowhere", root_ / "dangling");
    fs::create_symlink("loop", root_ / "loop");
    root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_.valid());
    // Has to come after outside/f.txt is written, or TearDown would see that file as a change.
    outside_before_ = test::tree_snapshot(outside_);
  }

  void TearDown() override { EXPECT_EQ(test::tree_snapshot(outside_), outside_before_); }

  // Declared first because root_ and outside_ are initialised from it; members are destroyed in
  // reverse, so root_fd_ is closed before the directory object goes.
  TempDir dir_{"beneath"};
  fs::path root_ = dir_ / "root";
  fs::path outside_ = dir_ / "outside";
  UniqueFd root_fd_;
  std::map<std::string, std::string> outside_before_;
};

TEST_F(BeneathTest, ReachesDirectoriesAndStopsAtAnythingElse) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the row with an embedded NUL keeps all six of
    // its bytes.
    std::string relative;
    bool create;
    std::optional<Kind> fails;  // nullopt: reaches `parent`
    std::string at;             // where it stopped
    fs::path parent;
  } cases[] = {
      {"nested", "a/b/f.txt", false, std::nullopt, "", root_ / "a" / "b"},
      {"at the root", "f.txt", false, std::nullopt, "", root_},
      {"redundant separators", "//a///b/./f.txt", false, std::nullopt, "", root_ / "a" / "b"},
      {"link to outside", "link-out/f.txt", false, Kind::kLink, "link-out", {}},
      {"link to outside, creating", "link-out/new/f.txt", true, Kind::kLink, "link-out", {}},
      {"link within the root", "a/link-in/b/f.txt", false, Kind::kLink, "a/link-in", {}},
      {"dangling link", "dangling/f.txt", true, Kind::kLink, "dangling", {}},
      {"link loop", "loop/f.txt", false, Kind::kLink, "loop", {}},
      {"file on the way", "file/f.txt", true, Kind::kNotDirectory, "file", {}},
      {"missing", "a/missing/x/f.txt", false, Kind::kMissing, "a/missing", {}},
      {"missing, creating", "a/new/deeper/f.txt", true, std::nullopt, "", root_ / "a/new/deeper"},
      {"dot-dot", "a/../f.txt", false, Kind::kInvalidPath, "a/../f.txt", {}},
      {"dot-dot at the end", "a/..", false, Kind::kInvalidPath, "a/..", {}},
      {"empty", "", false, Kind::kInvalidPath, "", {}},
      {"only separators", "/./", false, Kind::kInvalidPath, "/./", {}},
      {"NUL byte",
       std::string("a/b\0/f", 6),
       false,
       Kind::kInvalidPath,
       std::string("a/b\0/f", 6),
       {}},
  };
  // The rows share one tree, so the creating row uses a/new and leaves a/missing absent. For
  // a/missing/x the expected stop is the first absent component, while a path refused as invalid
  // is reported whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mode asks for missing directories to be made with it; nullopt turns a missing directory
    // into an error.
    auto entry = open_parent_beneath(root_fd_.get(), c.relative,
                                     c.create ? std::optional<mode_t>(0755) : std::nullopt);
    if (!c.fails) {
      ASSERT_TRUE(entry) << entry.error().at << ": " << static_cast<int>(entry.error().kind);
      EXPECT_EQ(entry->name, "f.txt");
      EXPECT_TRUE(same_directory(entry->dir.get(), c.parent));
      continue;
    }
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, *c.fails);
    EXPECT_EQ(entry.error().at, c.at);
  }
  // The row that creates through link-out must neither make "new" behind the link nor replace the
  // link with a directory.
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link-out"));
}

// Makes one call fail, or swaps the directory "c" for a link to outside
// just before or just after it is opened, as another program could.
class MeddlingOps final : public FileOps {
 public:
  std::function<void()> before_open_c, after_open_c;
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    // Failing by name gives EACCES even when the tests run as root, whom real permission bits
    // would not stop.
    if (std::string_view(path) == "locked") {
      errno = EACCES;
      return -1;
    }
    const bool is_c = std::string_view(path) == "c";
    // The hook is emptied before it runs, so it fires once even if "c" is opened again; a second
    // swap would find c.old already in place. Matching on "c" relies on the walk opening one
    // component at a time.
    if (is_c && before_open_c) std::exchange(before_open_c, nullptr)();
    const int fd = FileOps::openat(dir_fd, path, flags, mode);
    if (is_c && after_open_c) std::exchange(after_open_c, nullptr)();
    return fd;
  }
};

TEST_F(BeneathTest, ASwapWhileWalkingNeverLeadsOutside) {
  auto swap = [&] {
    fs::rename(root_ / "c", root_ / "c.old");
    fs::create_directory_symlink(outside_, root_ / "c");
  };
  struct Case {
    const char* name;
    bool swap_after_open;
  } cases[] = {{"swapped before it is opened", false}, {"swapped after it is opened", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row leaves "c" as a link and c.old as a full directory. remove_all deletes a
    // link without following it, so the outside tree survives, and clearing c.old lets the next
    // rename succeed.
    fs::remove_all(root_ / "c");
    fs::remove_all(root_ / "c.old");
    fs::create_directories(root_ / "c" / "d");
    MeddlingOps ops;
    (c.swap_after_open ? ops.after_open_c : ops.before_open_c) = swap;
    auto entry = open_parent_beneath(root_fd_.get(), "c/d/f.txt", 0755, ops);
    if (!c.swap_after_open) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().kind, Kind::kLink);
      EXPECT_EQ(entry.error().at, "c");
      continue;
    }
    // The directory that was opened is the one worked in, wherever it went.
    ASSERT_TRUE(entry);
    // Creating a file through the returned descriptor shows which directory it really refers to:
    // the file must turn up under c.old, although "c" now leads outside.
    const int fd = ::openat(entry->dir.get(), "f.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(root_ / "c.old" / "d" / "f.txt"));
  }
}

TEST_F(BeneathTest, OtherFailuresNameTheComponentAndTheError) {
  // The directory exists, so the injected EACCES is the only thing that can stop the walk here,
  // and it must be reported as a system error instead of a missing directory to create.
  fs::create_directories(root_ / "a" / "locked");
  MeddlingOps ops;
  auto entry = open_parent_beneath(root_fd_.get(), "a/locked/f.txt", 0755, ops);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, Kind::kSystem);
  EXPECT_EQ(entry.error().at, "a/locked");
  EXPECT_EQ(entry.error().error, EACCES);
}

// A directory that an ordinary user may search but not read (mode 0111,
// whoever owns it) is passed through: the walk reaches, makes and removes
// what lies below it, as the checkpoints and the scratch removal do.
// Reading its own entries is still refused. The walk runs as this process's
// own user when permission bits bind it, else as uid 65534.
TEST(BeneathAsAnOrdinaryUser, TraverseOnlyDirectoriesArePassedThrough) {
  const auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << user.error();
  test::SharedTempDir dir("beneath");
  fs::create_directories(dir / "gate" / "inner");
  // chmod sets the exact bits whatever the umask is. The user needs write permission on inner to
  // make "tree" there, while gate grants search only.
  ASSERT_EQ(::chmod((dir / "gate" / "inner").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "gate").c_str(), 0111), 0);
  // The steps answer with text: an empty string means that all passed, otherwise it names the
  // first that failed. Failing to run them at all is reported separately, through the outer
  // result.
  const auto failures = test::run_as(*user, [&]() -> std::string {
    // O_PATH needs no read permission on the directory itself, and the descriptor still serves as
    // a starting point for the walks.
    const UniqueFd top(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto entry = open_parent_beneath(top.get(), "gate/inner/tree/sub/f.txt", 0755);
    if (!entry)
      return "open_parent_beneath: " + beneath_error_text(dir.path().native(), entry.error());
    const int fd = ::openat(entry->dir.get(), "f.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return "create f.txt";
    ::close(fd);
    const std::string inner_path[] = {"gate", "inner"};
    auto inner = open_directory_beneath(top.get(), inner_path);
    if (!inner) return "open gate/inner";
    if (auto removed = remove_tree_at(inner->get(), "tree"); !removed) {
      return "remove_tree_at: " + std::to_string(removed.error());
    }
    if (fs::exists(dir / "gate" / "inner" / "tree")) return "tree is still there";
    const std::string gate_path[] = {"gate"};
    auto gate = open_directory_beneath(top.get(), gate_path);
    if (!gate) return "open gate";
    // Opening "." for reading needs read permission on gate, which 0111 withholds. errno is looked
    // at only after the open has failed, and any error other than EACCES also counts as a failure
    // of the test.
    if (::openat(gate->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0 || errno != EACCES) {
      return "gate's entries could be read";
    }
    return "";
  });
  ASSERT_TRUE(failures) << failures.error();
  EXPECT_EQ(*failures, "");
}

}  // namespace beneath_test
}  // namespace tessaron::base
