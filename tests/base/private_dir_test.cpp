/*
 * Checks that open_private_dir makes or accepts a directory of exactly mode 0700, hands back an
 * open descriptor on it, and refuses what else may stand at the path. One test creates the
 * directory and opens it again; the other plants an obstacle in a fresh temporary tree for each
 * case, then calls and compares the error text.
 */
#include "base/private_dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace tessaron::base {
namespace private_dir_test {

namespace fs = std::filesystem;
using testing::HasSubstr;

// lstat reports on the entry itself, so a link would not show its target's mode. A failed lstat
// gives 0, which cannot equal the expected 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrivateDirTest, CreatesOrAcceptsAPrivateDirectoryAndHandsItOpen) {
  test::TempDir temp;
  const fs::path dir = temp / "private";
  // A strict umask narrows mkdir's 0700; the new directory still gets 0700.
  const mode_t old_mask = ::umask(0377);
  auto made = open_private_dir(dir);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  // Opened again as it stands, and the descriptor is the directory itself.
  auto again = open_private_dir(dir);
  ASSERT_TRUE(again) << again.error();
  // The file is created relative to the descriptor and then looked up by path, which ties the two
  // together.
  UniqueFd file(::openat(again->get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid());
  EXPECT_TRUE(fs::exists(dir / "f"));
}

TEST(PrivateDirTest, RefusesWhatOthersCouldReachOrRedirect) {
  struct Case {
    const char* name;
    // Runs once the parent exists and before the call, while nothing stands at dir yet.
    std::function<void(const fs::path& dir)> plant;
    const char* error_part;
  };
  const Case cases[] = {
      {"symbolic link to a private directory",
       [](const fs::path& dir) {
         fs::create_directory(dir.parent_path() / "elsewhere");
         fs::permissions(dir.parent_path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
       },
       "Not a directory"},
      {"readable by others",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read);
       },
       "is not a directory owned by the current user with mode 0700"},
      {"owner mode narrower than 0700",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "is not a directory owned by the current user with mode 0700"},
      {"a file in its place", [](const fs::path& dir) { test::write_file(dir, "x"); },
       "Not a directory"},
      {"missing parent", [](const fs::path& dir) { fs::remove_all(dir.parent_path()); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    const fs::path dir = temp / "parent" / "private";
    fs::create_directory(temp / "parent");
    c.plant(dir);
    auto opened = open_private_dir(dir);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error(), HasSubstr(c.error_part));
    // Only the link case makes this directory; it must stay empty, showing that nothing was
    // created through the link.
    if (fs::exists(temp / "parent" / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(temp / "parent" / "elsewhere"));
    }
  }
}

}  // namespace private_dir_test
}  // namespace tessaron::base
