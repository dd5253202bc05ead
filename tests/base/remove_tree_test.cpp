#include "base/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace remove_tree_test
}  // namespace tessaron::base
