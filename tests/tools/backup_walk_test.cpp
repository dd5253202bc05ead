// Which files the workspace snapshots track and how the walk finds them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backup_fixture.h"
#include "tools/backup/tracked_files.h"
#include "tools/backup/workspace_walk.h"

namespace tessaron::tools::backup {
namespace backup_walk_test {

namespace fs = std::filesystem;
using backup_test::write_file;

// The table pins how a name is judged. Extensions match in any letter case (notes.MD, x.Json),
// while whole names are exact, so Dockerfile passes and dockerfile does not. A leading dot alone
// starts no extension: .md is refused, but ..md has the stem "." and the extension .md.
TEST(TrackedFilesTest, ExtensionsAndNames) {
  struct Case {
    const char* name;
    bool tracked;
  } cases[] = {
      {"main.rs", true},        {"notes.MD", true},
      {"x.Json", true},         {"data.ipynb", true},
      {"a.tar.gz", false},      {"image.png", false},
      {"Dockerfile", true},     {"dockerfile", false},
      {"Makefile", true},       {".env", true},
      {".env.local", true},     {".env.staging", false},
      {".gitignore", true},     {".python-version", true},
      {".editorconfig", true},  {".md", false},
      {"..md", true},           {"x.", false},
      {"README", false},        {"Cargo.lock", true},
      {"f.\xFFmd", false},      {"app.properties", true},
      {"x.editorconfig", true}, {".eslintrc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_tracked_file_name(c.name), c.tracked) << c.name;
  // Only the last component counts here. The build folder in the path does not matter, because
  // leaving out directories is the job of should_skip_dir during the walk.
  EXPECT_TRUE(is_tracked_file(fs::path("/w/build/x.py")));
}

TEST(TrackedFilesTest, SkippedDirectories) {
  for (const char* name : {".git", "dist", ".tox", "build", ".venv", ".next", ".nuxt", "target",
                           ".turbo", ".output", "__pycache__", ".mypy_cache", "node_modules"}) {
    EXPECT_TRUE(should_skip_dir(name)) << name;
  }
  // Names must match whole and in the same case: neither Build nor node_modules2 is skipped,
  // though each resembles a skipped name.
  for (const char* name : {"Build", "node_modules2", "src", ".github", "venv", ""}) {
    EXPECT_FALSE(should_skip_dir(name)) << name;
  }
}

// Records the directories the walk enters, so a test can tell a directory that was never opened
// from one that merely gave no files.
class CountingObserver : public WalkObserver {
 public:
  // The root itself is reported as an empty relative path. The view is copied into a string, so
  // the record does not depend on how long the walk keeps its buffer.
  void on_enter_directory(std::string_view relative) override {
    entered.push_back(std::string(relative));
  }
  std::vector<std::string> entered;
};

// The tracked files below `root` (opened, a link at it followed), by their
// relative paths; `skip` names directories by their paths.
std::set<std::string> walk(const fs::path& root, CountingObserver* observer = nullptr,
                           const std::vector<fs::path>& skip = {}) {
  std::set<std::string> found;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A root that cannot be opened gives the same empty set as a walk that finds nothing, so a test
  // expecting an empty result has to create the root first.
  if (fd < 0) return found;
  FileIdSet ids;
  for (const fs::path& dir : skip) {
    struct stat st;
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // stat follows links, so a skip path that is a link contributes the identity of the directory
    // it points to.
    ids.insert(file_id(st));
  }
  // A descriptor carries no name, so the root's name is passed beside it, taken from the canonical
  // path with links resolved. The descriptor remains the caller's and is closed after the walk.
  walk_tracked_files(
      fd, fs::canonical(root).filename().native(), ids,
      [&](const WalkEntry& entry) {
        // The entry is reachable where the walk says it is.
        struct stat st;
        EXPECT_EQ(
            ::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(entry.relative.ends_with(entry.name)) << entry.relative;
        // Collecting into a set keeps the comparison independent of the order in which directories
        // list their entries.
        found.insert(std::string(entry.relative));
      },
      observer);
  ::close(fd);
  return found;
}

class WalkTest : public backup_test::TempHome {};

TEST_F(WalkTest, FindsTrackedRegularFilesOnly) {
  const fs::path ws = root_ / "ws";
  write_file(ws / "a.md", "a");
  write_file(ws / "src" / "lib.rs", "b");
  write_file(ws / "src" / "deep" / "x" / "y.json", "c");
  write_file(ws / "logo.png", "d");
  write_file(ws / "node_modules" / "p" / "index.js", "e");
  write_file(ws / "src" / "node_modules" / "q.js", "e");
  write_file(ws / ".git" / "config", "f");
  // The name x.md would be tracked elsewhere; it is missing from the expected set only because
  // .git is not entered.
  write_file(ws / ".git" / "x.md", "f");
  write_file(ws / "build", "a file named like a skipped directory");
  write_file(ws / "build.md", "g");
  write_file(root_ / "outside" / "o.md", "h");
  // Neither link may add a result: linked_dir would lead to o.md outside the root, and link.md has
  // a tracked name but is not a regular file.
  fs::create_symlink(root_ / "outside", ws / "linked_dir");
  fs::create_symlink(ws / "a.md", ws / "link.md");
  ::mkfifo((ws / "pipe.md").c_str(), 0600);

  CountingObserver observer;
  EXPECT_EQ(walk(ws, &observer),
            (std::set<std::string>{"a.md", "src/lib.rs", "src/deep/x/y.json", "build.md"}));
  EXPECT_EQ(observer.entered, (std::vector<std::string>{"", "src", "src/deep", "src/deep/x"}))
      << "entered in a different order is fine; anything else is not";
}

TEST_F(WalkTest, RootNameIsFilteredAndOwnFoldersAreNotEntered) {
  write_file(root_ / "real" / "a.py", "x");
  write_file(root_ / "real" / "own" / "sessions" / "s.json", "x");
  write_file(root_ / "real" / "keep" / "k.md", "x");
  fs::create_symlink(root_ / "real", root_ / "via_link");
  // With no skip set, own is an ordinary folder and its session file is found, which shows that
  // the later absence comes from the skip alone.
  EXPECT_EQ(walk(root_ / "via_link"),
            (std::set<std::string>{"a.py", "own/sessions/s.json", "keep/k.md"}));
  // Skipped by identity, whatever path leads there.
  fs::create_symlink(root_ / "real" / "own", root_ / "own_link");
  CountingObserver observer;
  EXPECT_EQ(walk(root_ / "real", &observer, {root_ / "own_link"}),
            (std::set<std::string>{"a.py", "keep/k.md"}));
  // Missing files alone would not prove the folder was left closed, so the entered paths are
  // checked as well.
  for (const std::string& dir : observer.entered) EXPECT_FALSE(dir.starts_with("own")) << dir;
  // The skip set applies to the root too, not just to directories below it.
  EXPECT_TRUE(walk(root_ / "real", nullptr, {root_ / "real"}).empty());

  write_file(root_ / "build" / "a.py", "x");
  EXPECT_TRUE(walk(root_ / "build").empty());
  // The directory's own name counts, not that of a link to it.
  fs::create_symlink(root_ / "build", root_ / "named_otherwise");
  EXPECT_TRUE(walk(root_ / "named_otherwise").empty());
}

// Far deeper than the walk keeps directories open: everything is found,
// also the entries listed after a deep subdirectory.
TEST_F(WalkTest, DeepTreesAreWalkedWhole) {
  fs::path dir = root_ / "ws";
  std::set<std::string> expected;
  std::string relative;
  for (int depth = 0; depth < 100; ++depth) {
    dir /= "d";
    // Relative paths carry no leading slash: the first level is "d", the second "d/d". With two
    // files at each of the 100 levels, 200 paths are expected.
    relative += relative.empty() ? "d" : "/d";
    write_file(dir / "f.md", "x");
    write_file(dir / "sibling" / "s.md", "x");
    expected.insert(relative + "/f.md");
    expected.insert(relative + "/sibling/s.md");
  }
  EXPECT_EQ(walk(root_ / "ws"), expected);
}

TEST_F(WalkTest, CanonicalPathJoinsRootAndRelative) {
  EXPECT_EQ(canonical_walk_path("/r", "a/b.md"), fs::path("/r/a/b.md"));
  // Covers a root that already ends in a slash, where plain joining with a separator would give
  // //a.md.
  EXPECT_EQ(canonical_walk_path("/", "a.md"), fs::path("/a.md"));
}

}  // namespace backup_walk_test
}  // namespace tessaron::tools::backup
