// The checkpoint sessions of the stdio server keep the runtime's own stores
// out of every workspace they record.

#include "core/security_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/backup/manifest_file.h"

namespace tessaron::core {
namespace security_context_test {

namespace fs = std::filesystem;

// The image store lies in the workspace and is made only after the session
// (by the first image); the session store lies in the home directory that is
// the workspace. Neither is recorded; a file of the workspace is.
TEST(SecurityContext, CheckpointSessionsKeepTheRuntimesStoresOut) {
  test::TempDir dir("security-context");
  const fs::path home = fs::canonical(dir.path()) / "home";
  fs::create_directories(home);
  const test::ScopedEnv home_env("HOME", home.c_str());
  const test::ScopedEnv images_env("TESSARON_IMAGES_DIR", (home / "images").c_str());

  const auto table = make_backup_session_table();
  const auto manager = SecurityContext{nullptr, nullptr, table}.ensure_backup(home);
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->begin_turn("t1"));
  test::write_file(home / "images" / "index.json", "{}");
  auto taken = manager->snapshot_workspace();
  ASSERT_TRUE(taken && taken->has_value());
  auto snapshot = std::move(*taken);
  test::write_file(home / "images" / "index.json", "{\"n\":1}");
  test::write_file(home / ".tessaron" / "sessions" / "index.json", "{}");
  test::write_file(home / "notes.md", "n");
  ASSERT_TRUE(manager->commit_snapshot(std::move(*snapshot)));

  auto recorded = tools::backup::read_manifest(manager->turn_dir("t1"));
  ASSERT_TRUE(recorded) << recorded.error().text;
  std::vector<std::string> paths;
  for (const auto& change : recorded->changes) paths.push_back(change.path);
  EXPECT_EQ(paths, std::vector<std::string>{(home / "notes.md").string()});
}

// The runtime's own folders are the stores and files it keeps, not all of
// ~/.tessaron: a session scratch workspace there gets checkpoints, while in
// a home directory that is the workspace, the configuration, the hooks
// file, the lock file and the stores are neither recorded nor workspaces.
TEST(SecurityContext, OwnFoldersAreTheRuntimesStoresAndFiles) {
  test::TempDir dir("security-context");
  const fs::path home = fs::canonical(dir.path()) / "home";
  const fs::path dot = home / ".tessaron";
  const test::ScopedEnv home_env("HOME", home.c_str());
  const test::ScopedEnv images_env("TESSARON_IMAGES_DIR", nullptr);
  const test::ScopedEnv lock_env("TESSARON_LOCK_FILE", nullptr);
  for (const char* file : {"config.toml", "hooks.json", "tessaron.lock", "sessions/s.jsonl",
                           "skills/x/SKILL.md", "scratch/s1/a.md"}) {
    test::write_file(dot / file, "0");
  }
  const auto table = make_backup_session_table();
  const SecurityContext context{nullptr, nullptr, table};

  const auto scratch = context.ensure_backup(dot / "scratch" / "s1");
  ASSERT_NE(scratch, nullptr);
  ASSERT_TRUE(scratch->begin_turn("t1"));
  ASSERT_TRUE(scratch->save_before_write(dot / "scratch" / "s1" / "a.md"));
  EXPECT_EQ(*scratch->list_turns(), std::vector<std::string>{"t1"});
  EXPECT_EQ(context.ensure_backup(dot / "sessions"), nullptr);
  EXPECT_EQ(context.ensure_backup(dot / "skills" / "x"), nullptr);

  const auto manager = context.ensure_backup(home);
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->begin_turn("h1"));
  auto taken = manager->snapshot_workspace();
  ASSERT_TRUE(taken && taken->has_value());
  auto snapshot = std::move(*taken);
  for (const char* file : {"config.toml", "hooks.json", "tessaron.lock", "sessions/s.jsonl",
                           "skills/x/SKILL.md", "scratch/s1/a.md", "scratch/s1/b.md"}) {
    test::write_file(dot / file, "1");
  }
  ASSERT_TRUE(manager->commit_snapshot(std::move(*snapshot)));
  auto recorded = tools::backup::read_manifest(manager->turn_dir("h1"));
  ASSERT_TRUE(recorded) << recorded.error().text;
  std::vector<std::string> paths;
  for (const auto& change : recorded->changes) paths.push_back(change.path);
  EXPECT_EQ(paths, (std::vector<std::string>{(dot / "scratch" / "s1" / "a.md").string(),
                                             (dot / "scratch" / "s1" / "b.md").string()}));
}

}  // namespace security_context_test
}  // namespace tessaron::core
