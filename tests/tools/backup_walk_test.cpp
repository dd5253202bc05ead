// Which files the workspace snapshots track and how the walk finds them.

#include <gtest/gtest.h>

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
  EXPECT_TRUE(is_tracked_file(fs::path("/w/build/x.py")));
}

TEST(TrackedFilesTest, SkippedDirectories) {
  for (const char* name : {".git", "dist", ".tox", "build", ".venv", ".next", ".nuxt", "target",
                           ".turbo", ".output", "__pycache__", ".mypy_cache", "node_modules"}) {
    EXPECT_TRUE(should_skip_dir(name)) << name;
  }
  for (const char* name : {"Build", "node_modules2", "src", ".github", "venv", ""}) {
    EXPECT_FALSE(should_skip_dir(name)) << name;
  }
}

class CountingObserver : public WalkObserver {
 public:
  void on_enter_directory(const fs::path& dir) override { entered.push_back(dir.string()); }
  std::vector<std::string> entered;
};

std::set<std::string> walk(const fs::path& root, CountingObserver* observer = nullptr) {
  std::set<std::string> found;
  walk_tracked_files(
      root, [&](const WalkEntry& entry) { found.insert(std::string(entry.relative)); }, observer);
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
  write_file(ws / ".git" / "x.md", "f");
  write_file(ws / "build", "a file named like a skipped directory");
  write_file(ws / "build.md", "g");
  write_file(root_ / "outside" / "o.md", "h");
  fs::create_symlink(root_ / "outside", ws / "linked_dir");
  fs::create_symlink(ws / "a.md", ws / "link.md");
  ::mkfifo((ws / "pipe.md").c_str(), 0600);

  CountingObserver observer;
  EXPECT_EQ(walk(ws, &observer),
            (std::set<std::string>{"a.md", "src/lib.rs", "src/deep/x/y.json", "build.md"}));
  for (const std::string& dir : observer.entered) {
    EXPECT_EQ(dir.find("node_modules"), std::string::npos) << dir;
    EXPECT_EQ(dir.find(".git"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("linked_dir"), std::string::npos) << dir;
  }
  EXPECT_EQ(observer.entered.size(), 4u);  // ws, src, src/deep, src/deep/x
}

TEST_F(WalkTest, RootLinkIsFollowedAndRootNameIsFiltered) {
  write_file(root_ / "real" / "a.py", "x");
  fs::create_symlink(root_ / "real", root_ / "via_link");
  EXPECT_EQ(walk(root_ / "via_link"), (std::set<std::string>{"a.py"}));
  EXPECT_EQ(walk(root_ / "via_link" / ""), (std::set<std::string>{"a.py"}));

  write_file(root_ / "build" / "a.py", "x");
  EXPECT_TRUE(walk(root_ / "build").empty());
  EXPECT_TRUE(walk(root_ / "build" / "").empty());
  EXPECT_TRUE(walk(root_ / "build" / ".").empty());
  fs::create_symlink(root_ / "real", root_ / "target");
  EXPECT_TRUE(walk(root_ / "target").empty());

  EXPECT_TRUE(walk(root_ / "missing").empty());
}

TEST_F(WalkTest, CanonicalPathJoinsRootAndRelative) {
  EXPECT_EQ(canonical_walk_path("/r", "a/b.md"), fs::path("/r/a/b.md"));
  EXPECT_EQ(canonical_walk_path("/", "a.md"), fs::path("/a.md"));
  EXPECT_EQ(canonical_walk_path("/r/f.md", ""), fs::path("/r/f.md"));
}

}  // namespace backup_walk_test
}  // namespace tessaron::tools::backup
