// Rolling a workspace back to the end of an earlier turn.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup_fixture.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/manifest_file.h"

namespace tessaron::tools::backup {
namespace {

namespace fs = std::filesystem;
using backup_test::read_file;
using backup_test::write_file;

// Regular files below `root` with their content and permission bits.
std::map<std::string, std::string> files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, content] : backup_test::tree(root)) {
    const fs::path p = root / rel;
    if (fs::is_symlink(p) || !fs::is_regular_file(p)) continue;
    struct stat st;
    ::stat(p.c_str(), &st);
    out[rel] = std::to_string(st.st_mode & 07777) + ":" + content;
  }
  return out;
}

class RollbackTest : public backup_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(root_ / "ws");
    ws_ = fs::canonical(root_ / "ws");
    auto created = BackupManager::create_session(ws_);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
  }

  template <class Run>
  void run(Run body) {
    auto snapshot = manager_->snapshot_workspace(ws_);
    ASSERT_TRUE(snapshot.has_value());
    body();
    auto committed = manager_->commit_snapshot(std::move(*snapshot), ws_);
    ASSERT_TRUE(committed) << committed.error().text;
  }
  // What the write tool does: save, then write.
  void tool_write(const fs::path& p, const std::string& content) {
    ASSERT_TRUE(manager_->save_before_write(p));
    write_file(p, content);
  }

  fs::path ws_;
  std::shared_ptr<BackupManager> manager_;
};

// Three turns of writes and runs; rolling back to turn N gives, byte for
// byte and mode for mode, the files as they were at the end of turn N.
TEST_F(RollbackTest, ThreeTurnsRollBackToTheEndOfTurnN) {
  for (const int target : {2, 1}) {
    SCOPED_TRACE(target);
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    auto created = BackupManager::create_session(ws_);
    ASSERT_TRUE(created);
    manager_ = *created;

    write_file(ws_ / "README.md", "r0");
    write_file(ws_ / "src" / "a.py", "a0");
    ::chmod((ws_ / "src" / "a.py").c_str(), 0755);
    write_file(ws_ / "src" / "b.py", "b0");
    write_file(ws_ / "lib" / "x.json", "{\"x\":0}");
    write_file(ws_ / "lib" / "deep" / "y.yaml", "y: 0");
    write_file(ws_ / "logo.png", "untracked");
    std::map<std::string, std::map<std::string, std::string>> at_end;

    ASSERT_TRUE(manager_->begin_turn("1"));
    tool_write(ws_ / "README.md", "r1");
    run([&] {
      write_file(ws_ / "src" / "a.py", "a1");
      ::chmod((ws_ / "src" / "a.py").c_str(), 0600);
      write_file(ws_ / "src" / "c.py", "c1");
    });
    at_end["1"] = files(ws_);

    ASSERT_TRUE(manager_->begin_turn("2"));
    run([&] {
      fs::remove_all(ws_ / "lib");  // a whole directory of tracked files
      write_file(ws_ / "src" / "c.py", "c2");
    });
    tool_write(ws_ / "docs" / "new.md", "n2");
    tool_write(ws_ / "README.md", "r2");
    at_end["2"] = files(ws_);

    ASSERT_TRUE(manager_->begin_turn("3"));
    run([&] {
      write_file(ws_ / "README.md", "r3");
      fs::remove(ws_ / "src" / "b.py");
      write_file(ws_ / "src" / "d.py", "d3");
      write_file(ws_ / "docs" / "new.md", "n3");
      write_file(ws_ / "lib" / "x.json", "{\"x\":3}");
    });
    ASSERT_NE(files(ws_), at_end["2"]);

    auto restored = manager_->restore_to_turn(std::to_string(target));
    ASSERT_TRUE(restored) << restored.error().text;
    EXPECT_EQ(files(ws_), at_end[std::to_string(target)]);
    const std::vector<std::string> undone =
        target == 2 ? std::vector<std::string>{"3"} : std::vector<std::string>{"2", "3"};
    EXPECT_EQ(restored->rolled_back_turns, undone);
    for (const std::string& t : undone) EXPECT_FALSE(fs::exists(manager_->turn_dir(t)));
    EXPECT_TRUE(fs::exists(manager_->turn_dir(std::to_string(target))));
    EXPECT_EQ(manager_->list_turns()->back(), std::to_string(target));
    // The undone turns are forgotten: saving in turn 3 again records anew.
    EXPECT_TRUE(manager_->saved_paths("3").empty());
  }
}

TEST_F(RollbackTest, ResultListsWhatWasRestoredAndRemoved) {
  const fs::path f = ws_ / "f.md";
  write_file(f, "f0");
  ASSERT_TRUE(manager_->begin_turn("t1"));
  tool_write(f, "f1");
  ASSERT_TRUE(manager_->begin_turn("t2"));
  tool_write(f, "f2");
  tool_write(ws_ / "g.md", "g2");
  auto result = manager_->restore_to_turn("t1");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->restored, std::vector<fs::path>{f});
  EXPECT_EQ(result->removed, std::vector<fs::path>{ws_ / "g.md"});
  EXPECT_EQ(result->rolled_back_turns, std::vector<std::string>{"t2"});
  EXPECT_EQ(read_file(f), "f1");
  EXPECT_TRUE(fs::exists(manager_->turn_dir("t1") / kManifestFileName));

  // Back to the newest turn: nothing to do.
  auto again = manager_->restore_to_turn("t1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->restored.empty() && again->removed.empty() &&
              again->rolled_back_turns.empty());
  EXPECT_EQ(read_file(f), "f1");
}

TEST_F(RollbackTest, UnknownOrUnrecordedTurnIsNotFound) {
  ASSERT_TRUE(manager_->begin_turn("t1"));
  tool_write(ws_ / "a.md", "x");
  ASSERT_TRUE(manager_->begin_turn("begun only"));
  for (const char* id : {"begun only", "T1", "nope"}) {
    auto result = manager_->restore_to_turn(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BackupErrorKind::kNotFound);
    EXPECT_EQ(result.error().text, std::string("turn ") + id + " not found");
  }
}

TEST_F(RollbackTest, VanishedFilesAndMissingCopiesAreSkipped) {
  write_file(ws_ / "m.md", "m0");
  ASSERT_TRUE(manager_->begin_turn("1"));
  ASSERT_TRUE(manager_->save_before_write(ws_ / "m.md"));  // turn 1 needs a record
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(ws_ / "created.md", "c");
  fs::remove(ws_ / "created.md");  // the user deleted it meanwhile
  tool_write(ws_ / "m.md", "m2");
  fs::remove(manager_->turn_dir("2") / "originals" / PathKey(ws_ / "m.md").copy_name());
  auto result = manager_->restore_to_turn("1");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(result->removed.empty());
  EXPECT_TRUE(result->restored.empty());
  EXPECT_EQ(read_file(ws_ / "m.md"), "m2");
  EXPECT_FALSE(fs::exists(manager_->turn_dir("2")));
}

TEST_F(RollbackTest, TurnIdsCompareAsBytes) {
  ASSERT_TRUE(manager_->begin_turn("10"));
  tool_write(ws_ / "a.md", "from 10");
  ASSERT_TRUE(manager_->begin_turn("9"));
  tool_write(ws_ / "b.md", "from 9");
  // "9" sorts after "10", so rolling back to 10 undoes 9.
  auto result = manager_->restore_to_turn("10");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rolled_back_turns, std::vector<std::string>{"9"});
  EXPECT_FALSE(fs::exists(ws_ / "b.md"));
  EXPECT_TRUE(fs::exists(ws_ / "a.md"));
}

TEST_F(RollbackTest, InvalidManifestStopsTheRollback) {
  ASSERT_TRUE(manager_->begin_turn("1"));
  tool_write(ws_ / "a.md", "1");
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(ws_ / "b.md", "2");
  ASSERT_TRUE(manager_->begin_turn("3"));
  tool_write(ws_ / "c.md", "3");
  write_file(manager_->turn_dir("2") / kManifestFileName, R"({"turn_id":"2"})");
  auto result = manager_->restore_to_turn("1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind("invalid manifest: missing field `started_at`", 0), 0u)
      << result.error().text;
  // Turn 3 was undone before the failure and stays undone.
  EXPECT_FALSE(fs::exists(ws_ / "c.md"));
  EXPECT_FALSE(fs::exists(manager_->turn_dir("3")));
  EXPECT_TRUE(fs::exists(manager_->turn_dir("2")));
  EXPECT_TRUE(manager_->saved_paths("3").empty());
}

TEST_F(RollbackTest, StaleCopyIsReplacedNotWrittenThrough) {
  const fs::path f = ws_ / "f.md";
  const fs::path victim = root_ / "victim.txt";
  write_file(f, "f0");
  ::chmod(f.c_str(), 0444);
  write_file(victim, "must stay");
  ASSERT_TRUE(manager_->begin_turn("1"));
  const fs::path copy = manager_->turn_dir("1") / "originals" / PathKey(f).copy_name();
  fs::create_directories(copy.parent_path());
  fs::create_symlink(victim, copy);  // left over where the copy goes
  ASSERT_TRUE(manager_->save_before_write(f));
  EXPECT_EQ(read_file(victim), "must stay");
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(read_file(copy), "f0");

  // A read-only copy is put back with its mode.
  fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);
  write_file(f, "f1");
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(ws_ / "g.md", "g");
  ASSERT_TRUE(manager_->restore_to_turn("1"));
  EXPECT_EQ(read_file(f), "f1");  // turn 1's own change stays
  write_file(ws_ / "x.md", "x");
  ASSERT_TRUE(manager_->begin_turn("0"));
  tool_write(ws_ / "x.md", "x changed");
  // "0" sorts first: rolling back to it undoes turn 1 as well.
  auto result = manager_->restore_to_turn("0");
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(f), "f0");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

}  // namespace
}  // namespace tessaron::tools::backup
