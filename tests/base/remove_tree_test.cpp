#include "base/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace remove_tree_test
}  // namespace tessaron::base
