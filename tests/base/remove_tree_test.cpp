#include "base/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stop_token>
#include <string>

#include "base/unique_fd.h"
#include "support/deep_tree.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace remove_tree_test {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(RemoveTree, RemovesLinksInsteadOfFollowingThem) {
  TempDir dir;
  write_file(dir / "outside" / "keep.txt", "keep");
  write_file(dir / "tree" / "a" / "b" / "f.txt", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "dir-link");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "file-link");

  ASSERT_TRUE(remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
}

TEST(RemoveTree, TopLevelLinkIsRemovedAndMissingPathSucceeds) {
  TempDir dir;
  write_file(dir / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(dir / "outside", dir / "link");

  ASSERT_TRUE(remove_tree(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(remove_tree(dir / "missing"));
}

TEST(RemoveTree, AtAnEntryOfAnOpenDirectoryStaysBelowIt) {
  TempDir dir;
  write_file(dir / "outside" / "keep.txt", "keep");
  write_file(dir / "held" / "tree" / "a" / "f.txt", "x");
  write_file(dir / "held" / "file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "held" / "link");
  const int held = ::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The path to the held directory turned into a link: the removal still
  // acts on the directory it holds.
  fs::rename(dir / "held", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "held");
  for (const char* name : {"tree", "file", "link", "missing"}) {
    EXPECT_TRUE(remove_tree_at(held, name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "moved" / name))) << name;
  }
  ::close(held);
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
}

// A tree 2,000 levels deep, with files, links and a folder without write
// bits on the way, goes whole at a hard limit of 64: the walk holds its
// levels through the budget, never one descriptor per level.
TEST(RemoveTree, ATreeDeeperThanTheLimitGoesWholeAtAHardLimitOf64) {
  TempDir dir;
  write_file(dir / "outside" / "keep.txt", "keep");
  fs::create_directory(dir / "tree");
  const fs::path middle = test::make_deep_folders(dir / "tree", 1000, 1);
  test::write_file_in(middle, "f.txt", "x");
  test::make_link_in(middle, "out", (dir / "outside").string());
  const fs::path deepest = test::make_deep_folders(middle, 1000, 1);
  test::write_file_in(deepest, "g.txt", "y");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  const int status =
      test::in_child_with_soft_limit(64, test::InheritedDescriptors::kStandardOnly, [&] {
        struct rlimit limit {
          64, 64
        };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
        UniqueFd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!held.valid()) return 11;
        // A folder a third of the way down keeps a read-only mode.
        if (::chmod(middle.parent_path().c_str(), 0500) != 0 && errno != ENAMETOOLONG) return 12;
        TreeWalkOptions options;
        options.give_owner_rights = true;
        auto removed = remove_tree_at(held.get(), "tree", posix_file_ops(), options);
        if (!removed) return 20 + removed.error() % 80;
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
}

// A stop ends the walk between two entries, leaving what was not reached.
TEST(RemoveTree, AStopEndsTheRemovalWithWhatItLeft) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) write_file(dir / "tree" / ("d" + std::to_string(i)) / "f", "x");
  std::stop_source stop;
  stop.request_stop();
  TreeWalkOptions options;
  options.stop = stop.get_token();
  auto removed = remove_tree(dir / "tree", posix_file_ops(), options);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), ECANCELED);
  EXPECT_TRUE(fs::exists(dir / "tree" / "d0" / "f"));
}

}  // namespace remove_tree_test
}  // namespace tessaron::base
