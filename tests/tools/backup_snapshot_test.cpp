// Workspace snapshots around process runs: what a commit records and which
// copies stay.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "support/temp_dir.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/manifest_file.h"

namespace tessaron::tools::backup {
namespace backup_snapshot_test {

namespace fs = std::filesystem;
using backup_test::read_file;
using backup_test::set_mtime;
using backup_test::snapshot_of;
using backup_test::write_file;

class SnapshotTest : public backup_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    ws_ = fs::canonical(ws_);
    auto created = BackupManager::create_session(ws_);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
    ASSERT_TRUE(manager_->begin_turn("t"));
  }
  // Undone turns are removed on the manager's thread: it stops first.
  void TearDown() override {
    manager_.reset();
    TempHome::TearDown();
  }

  fs::path originals(const std::string& turn = "t") {
    return manager_->turn_dir(turn) / "originals";
  }
  std::string copy_name(const fs::path& p) { return PathKey(p).copy_name(); }
  std::string copy_of(const fs::path& p) { return read_file(originals() / copy_name(p)); }
  std::set<std::string> staged() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(originals())) names.insert(e.path().filename());
    return names;
  }
  std::vector<Change> changes(const std::string& turn = "t") {
    auto m = read_manifest(manager_->turn_dir(turn));
    return m ? m->changes : std::vector<Change>{};
  }
  Change modify(const fs::path& p) {
    return {ChangeOp::kModify, p.string(), "originals/" + copy_name(p)};
  }
  Change create(const fs::path& p) { return {ChangeOp::kCreate, p.string(), std::nullopt}; }

  // Snapshot, run, commit.
  template <class Run>
  void around(Run run) {
    auto snapshot = snapshot_of(*manager_);
    ASSERT_TRUE(snapshot.has_value());
    run();
    auto committed = manager_->commit_snapshot(std::move(*snapshot));
    ASSERT_TRUE(committed) << committed.error().text;
  }

  fs::path ws_;
  std::shared_ptr<BackupManager> manager_;
};

TEST_F(SnapshotTest, RunThatChangesNothingRecordsNothingAndRemovesItsCopies) {
  write_file(ws_ / "a.md", "a");
  write_file(ws_ / "src" / "b.rs", "b");
  std::vector<std::string> seen;
  auto snapshot = snapshot_of(*manager_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->files.size(), 2u);
  EXPECT_EQ(staged(),
            (std::set<std::string>{copy_name(ws_ / "a.md"), copy_name(ws_ / "src" / "b.rs")}));
  ASSERT_TRUE(manager_->commit_snapshot(std::move(*snapshot)));
  EXPECT_TRUE(staged().empty());
  EXPECT_FALSE(fs::exists(manager_->turn_dir("t") / kManifestFileName));
  EXPECT_EQ(*manager_->list_turns(), std::vector<std::string>{});
}

TEST_F(SnapshotTest, RecordsModifiedThenDeletedThenCreated) {
  write_file(ws_ / "a.md", "a0");
  write_file(ws_ / "b.json", "b0");
  write_file(ws_ / "keep.txt", "k");
  around([&] {
    write_file(ws_ / "a.md", "a1 longer");
    fs::remove(ws_ / "b.json");
    write_file(ws_ / "c.py", "c1");
  });
  EXPECT_EQ(changes(), (std::vector<Change>{modify(ws_ / "a.md"), modify(ws_ / "b.json"),
                                            create(ws_ / "c.py")}));
  EXPECT_EQ(staged(), (std::set<std::string>{copy_name(ws_ / "a.md"), copy_name(ws_ / "b.json")}));
  EXPECT_EQ(copy_of(ws_ / "a.md"), "a0");
  EXPECT_EQ(copy_of(ws_ / "b.json"), "b0");
}

// The folders on the way to each file recorded as "modify" are recorded
// with their mode, owner and group as they were before the change, once
// per turn; a created file's folders are not needed to undo it.
TEST_F(SnapshotTest, FoldersOnTheWayToModifiedFilesAreRecorded) {
  write_file(ws_ / "a" / "b" / "f.md", "f0");
  write_file(ws_ / "a" / "o.md", "o0");
  write_file(ws_ / "c" / "g.md", "g0");
  write_file(ws_ / "d" / "h.md", "h0");
  ::chmod((ws_ / "a").c_str(), 0750);
  ::chmod((ws_ / "a" / "b").c_str(), 0700);
  ::chmod((ws_ / "c").c_str(), 0711);
  around([&] {
    write_file(ws_ / "a" / "b" / "f.md", "f1");
    fs::remove_all(ws_ / "c");
    write_file(ws_ / "n" / "new.md", "n");
    ::chmod((ws_ / "a").c_str(), 0777);
  });
  ASSERT_TRUE(manager_->save_before_write(ws_ / "d" / "h.md"));
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  auto record = [&](const char* dir, std::uint32_t mode) {
    return DirectoryRecord{(ws_ / dir).string(), mode, uid, gid};
  };
  struct stat d {};
  ::stat((ws_ / "d").c_str(), &d);
  auto manifest = read_manifest(manager_->turn_dir("t"));
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->directories,
            (std::vector<DirectoryRecord>{record("a", 0750), record("a/b", 0700), record("c", 0711),
                                          record("d", d.st_mode & 07777)}));
  // A later run of the turn finds a/ wider: the first record stays.
  around([&] { write_file(ws_ / "a" / "o.md", "o2"); });
  auto later = read_manifest(manager_->turn_dir("t"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->changes.size(), manifest->changes.size() + 1);
  EXPECT_EQ(later->directories, manifest->directories);
}

TEST_F(SnapshotTest, UntrackedAndSkippedPlacesRecordNothing) {
  write_file(ws_ / "node_modules" / "x.js", "0");
  write_file(ws_ / ".git" / "HEAD.md", "0");
  write_file(ws_ / "logo.png", "0");
  around([&] {
    write_file(ws_ / "node_modules" / "x.js", "1");
    write_file(ws_ / "node_modules" / "y.js", "1");
    write_file(ws_ / ".git" / "HEAD.md", "1");
    write_file(ws_ / "logo.png", "1");
    write_file(ws_ / "new.png", "1");
  });
  EXPECT_TRUE(changes().empty());
}

// A tracked file the second walk does not find is looked up below the root:
// gone with its directory, or with a file now where its directory was, it
// is deleted; anything but a regular file in its place leaves its state
// untold, so it is modified and its copy kept.
TEST_F(SnapshotTest, DiffTellsGoneFromReplaced) {
  for (const char* name : {"edited.md", "removed.md", "same.md", "became_dir.md", "became_link.md",
                           "dir_removed/f.md", "dir_became_file/f.md"}) {
    write_file(ws_ / name, "0");
  }
  auto snapshot = snapshot_of(*manager_);
  ASSERT_TRUE(snapshot.has_value());
  write_file(ws_ / "edited.md", "1 longer");
  fs::remove(ws_ / "removed.md");
  fs::remove(ws_ / "became_dir.md");
  fs::create_directory(ws_ / "became_dir.md");
  fs::remove(ws_ / "became_link.md");
  fs::create_symlink(ws_ / "same.md", ws_ / "became_link.md");
  fs::remove_all(ws_ / "dir_removed");
  fs::remove_all(ws_ / "dir_became_file");
  write_file(ws_ / "dir_became_file", "a file now");

  auto root = WorkspaceRoot::fix(ws_, {});
  ASSERT_TRUE(root) << root.error().text;
  auto diffed = diff_workspace(*root, {}, snapshot->files, snapshot->left_out);
  ASSERT_TRUE(diffed) << diffed.error().text;
  const WorkspaceDiff& diff = *diffed;
  auto names = [&](const std::vector<PathKey>& keys) {
    std::set<std::string> out;
    for (const PathKey& key : keys) out.insert(key.path().lexically_relative(ws_).string());
    return out;
  };
  EXPECT_EQ(names(diff.modified),
            (std::set<std::string>{"edited.md", "became_dir.md", "became_link.md"}));
  EXPECT_EQ(names(diff.deleted),
            (std::set<std::string>{"removed.md", "dir_removed/f.md", "dir_became_file/f.md"}));
  EXPECT_TRUE(diff.created.empty());
}

TEST_F(SnapshotTest, TouchingOnlyTheTimeCountsAsModified) {
  const fs::path f = ws_ / "a.md";
  write_file(f, "same");
  set_mtime(f, std::chrono::system_clock::now() - std::chrono::hours(1));
  around([&] { set_mtime(f, std::chrono::system_clock::now()); });
  EXPECT_EQ(changes(), std::vector<Change>{modify(f)});
}

TEST_F(SnapshotTest, NoCurrentTurnNoSnapshot) {
  auto created = BackupManager::create_session(ws_);
  ASSERT_TRUE(created);
  write_file(ws_ / "a.md", "a");
  auto none = (*created)->snapshot_workspace();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(fs::is_empty((*created)->session_dir()));
  EXPECT_TRUE((*created)->incomplete_turns().empty());
  // Nor once the workspace directory is gone, whatever is made at its path:
  // that fails, and the turn is marked as not fully recorded.
  ASSERT_TRUE((*created)->begin_turn("t"));
  fs::remove_all(ws_);
  write_file(ws_ / "a.md", "another directory");
  auto failed = (*created)->snapshot_workspace();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            ws_.string() + " is no longer the directory its checkpoints were recorded in");
  EXPECT_TRUE(fs::is_empty((*created)->session_dir()));
  EXPECT_EQ((*created)->incomplete_turns(), std::vector<std::string>{"t"});
}

TEST_F(SnapshotTest, LaterRunsOfATurnKeepTheEarliestState) {
  const fs::path f = ws_ / "f.md";
  const fs::path g = ws_ / "g.md";
  write_file(f, "f0");
  write_file(g, "g0");
  ASSERT_TRUE(manager_->save_before_write(g));
  write_file(g, "g1");  // the write tool's change
  around([&] { write_file(f, "f1"); });
  around([&] {});  // leaves f alone
  around([&] {
    write_file(f, "f2 changed again");
    write_file(g, "g2");
  });
  EXPECT_EQ(changes(), (std::vector<Change>{modify(g), modify(f)}));
  EXPECT_EQ(copy_of(f), "f0");
  EXPECT_EQ(copy_of(g), "g0");
  EXPECT_EQ(staged(), (std::set<std::string>{copy_name(f), copy_name(g)}));
}

// Names that differ only in letter case are two files here: each gets its
// own copy and record.
TEST_F(SnapshotTest, CaseVariantsAreTwoFiles) {
  const fs::path upper = ws_ / "Readme.md";
  const fs::path lower = ws_ / "readme.md";
  write_file(upper, "upper");
  write_file(lower, "lower");
  around([] {});
  EXPECT_TRUE(changes().empty());
  around([&] {
    write_file(upper, "upper changed");
    write_file(lower, "lower changed");
  });
  std::vector<Change> recorded = changes();
  std::sort(recorded.begin(), recorded.end(),
            [](const Change& a, const Change& b) { return a.path < b.path; });
  EXPECT_EQ(recorded, (std::vector<Change>{modify(upper), modify(lower)}));
  EXPECT_EQ(copy_of(upper), "upper");
  EXPECT_EQ(copy_of(lower), "lower");
}

TEST_F(SnapshotTest, FileThatCannotBeCopiedIsLeftOutOfBothPasses) {
  const fs::path f = ws_ / "stuck.md";
  write_file(f, "x");
  // A directory where the copy would go makes the copy fail.
  fs::create_directories(originals() / copy_name(f) / "in_the_way");
  auto snapshot = snapshot_of(*manager_);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->files.empty());
  EXPECT_TRUE(snapshot->left_out.contains(PathKey(f)));
  write_file(f, "changed");
  // Neither "modify" (there is no copy) nor "create" (it existed); the
  // commit says that the run changed what the turn could not save.
  auto committed = manager_->commit_snapshot(std::move(*snapshot));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text.rfind(
                f.string() + " changed, but its earlier state could not be saved: ", 0),
            0u)
      << committed.error().text;
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(manager_->incomplete_turns(), std::vector<std::string>{"t"});
}

TEST_F(SnapshotTest, SaveDuringARunUsesTheSnapshotsCopy) {
  const fs::path f = ws_ / "f.md";
  write_file(f, "before the run");
  auto snapshot = snapshot_of(*manager_);
  ASSERT_TRUE(snapshot);
  write_file(f, "changed by the run");
  // A write tool in the same turn saves f while the run goes on.
  ASSERT_TRUE(manager_->save_before_write(f));
  write_file(f, "written by the tool");
  ASSERT_TRUE(manager_->commit_snapshot(std::move(*snapshot)));
  EXPECT_EQ(changes(), std::vector<Change>{modify(f)});
  EXPECT_EQ(copy_of(f), "before the run");
}

TEST_F(SnapshotTest, OverlappingSnapshotsKeepCopiesTheOtherNeeds) {
  const fs::path f = ws_ / "f.md";
  const fs::path g = ws_ / "g.md";
  write_file(f, "f0");
  write_file(g, "g0");
  for (bool first_commits_first : {true, false}) {
    SCOPED_TRACE(first_commits_first);
    const std::string turn = first_commits_first ? "a" : "b";
    ASSERT_TRUE(manager_->begin_turn(turn));
    auto s1 = snapshot_of(*manager_);
    write_file(f, turn + " f1");  // run 1
    auto s2 = snapshot_of(*manager_);
    write_file(g, turn + " g1");  // run 2
    ASSERT_TRUE(s1 && s2);
    if (first_commits_first) {
      ASSERT_TRUE(manager_->commit_snapshot(std::move(*s1)));
      ASSERT_TRUE(manager_->commit_snapshot(std::move(*s2)));
      // s1 saw both files change.
      EXPECT_EQ(changes(turn), (std::vector<Change>{modify(f), modify(g)}));
    } else {
      ASSERT_TRUE(manager_->commit_snapshot(std::move(*s2)));
      ASSERT_TRUE(manager_->commit_snapshot(std::move(*s1)));
      EXPECT_EQ(changes(turn), (std::vector<Change>{modify(g), modify(f)}));
    }
    // Each copy holds the state before the turn, not the one between runs.
    EXPECT_EQ(read_file(originals(turn) / copy_name(f)), first_commits_first ? "f0" : "a f1");
    EXPECT_EQ(read_file(originals(turn) / copy_name(g)), first_commits_first ? "g0" : "a g1");
  }
}

TEST_F(SnapshotTest, DroppedSnapshotLeavesCopiesAndReleasesThem) {
  const fs::path f = ws_ / "f.md";
  write_file(f, "v0");
  { auto dropped = snapshot_of(*manager_); }
  EXPECT_EQ(copy_of(f), "v0");
  write_file(f, "v1");
  // Not held any more: the next snapshot makes a fresh copy.
  around([&] { write_file(f, "v2"); });
  EXPECT_EQ(copy_of(f), "v1");
  EXPECT_EQ(changes(), std::vector<Change>{modify(f)});
}

TEST_F(SnapshotTest, ConcurrentRunsInOneTurnRecordEveryChange) {
  constexpr int kRuns = 8;
  for (int i = 0; i < kRuns; ++i) write_file(ws_ / ("f" + std::to_string(i) + ".txt"), "v0");
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        auto snapshot = snapshot_of(*manager_);
        if (!snapshot) {
          ++failures;
          return;
        }
        write_file(ws_ / ("f" + std::to_string(i) + ".txt"), "changed by run " + std::to_string(i));
        if (!manager_->commit_snapshot(std::move(*snapshot))) ++failures;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> recorded;
  for (const Change& c : changes()) {
    EXPECT_EQ(c.op, ChangeOp::kModify);
    EXPECT_TRUE(recorded.insert(c.path).second) << "recorded twice: " << c.path;
    // Whatever the interleaving, the copy a record names exists and holds
    // the state from before the turn.
    ASSERT_TRUE(c.backup.has_value());
    EXPECT_EQ(read_file(manager_->turn_dir("t") / *c.backup), "v0") << c.path;
  }
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(staged().size(), static_cast<std::size_t>(kRuns));
}

TEST_F(SnapshotTest, ConcurrentRunsAndWritesRollBackToTheStartOfTheTurn) {
  constexpr int kFiles = 6;
  auto file = [&](int i) { return ws_ / ("f" + std::to_string(i) + ".md"); };
  for (int i = 0; i < kFiles; ++i) write_file(file(i), "v0");
  ASSERT_TRUE(manager_->begin_turn("0"));
  ASSERT_TRUE(manager_->save_before_write(ws_ / "marker.md"));
  ASSERT_TRUE(manager_->begin_turn("1"));
  // Every write makes the file longer, so no change hides behind an
  // unchanged time stamp.
  std::atomic<int> grow{0};
  auto next_content = [&] { return "v" + std::string(static_cast<std::size_t>(++grow), 'x'); };
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        for (int step = 0; step < 6; ++step) {
          const int target = (w * 7 + step * 5) % kFiles;
          if ((w + step) % 2 == 0) {
            auto snapshot = snapshot_of(*manager_);
            if (!snapshot) {
              ++failures;
              continue;
            }
            write_file(file(target), next_content());
            write_file(file((target + 1) % kFiles), next_content());
            if (!manager_->commit_snapshot(std::move(*snapshot))) ++failures;
          } else {
            if (!manager_->save_before_write(file(target))) ++failures;
            write_file(file(target), next_content());
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> recorded;
  for (const Change& c : changes("1")) EXPECT_TRUE(recorded.insert(c.path).second) << c.path;
  ASSERT_TRUE(manager_->restore_to_turn("0"));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(file(i)), "v0") << file(i);
}

// A program keeps swapping a tracked file, by rename, between a regular
// file and a link to a file outside the workspace while run after run is
// snapshotted: no copy ever holds the outside file's content, and the
// rollback writes it nowhere into the workspace. (Whether a swap falls
// between a check and a copy is up to the scheduler; none may leak.)
TEST_F(SnapshotTest, FileSwappedForALinkIsNeverCopiedThroughIt) {
  const fs::path secret = root_ / "outside" / "secret.md";
  write_file(secret, "SECRET");
  write_file(ws_ / "other.md", "other");
  constexpr int kSwapped = 32;  // more files, more checks for a swap to fall between
  auto name = [](int i) { return "f" + std::to_string(i) + ".md"; };
  for (int i = 0; i < kSwapped; ++i) {
    write_file(ws_ / name(i), "inside");
    fs::create_symlink(secret, ws_ / (name(i) + ".swap"));
  }
  auto created = BackupManager::create_session(ws_);
  ASSERT_TRUE(created);
  const std::shared_ptr<BackupManager> manager = *created;
  ASSERT_TRUE(manager->begin_turn("t0"));
  ASSERT_TRUE(manager->begin_turn("t1"));
  const auto outside_before = test::tree_snapshot(root_ / "outside");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // Also stopped by its own token, so a failed assertion below ends it.
  std::jthread swapper([&](std::stop_token token) {
    for (int i = 0; !stop.load() && !token.stop_requested(); i = (i + 1) % kSwapped) {
      const std::string file = (ws_ / name(i)).string();
      if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, (file + ".swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  while (swaps.load() == 0) std::this_thread::yield();
  std::size_t leaked = 0;
  for (int run = 0; run < 300; ++run) {
    auto snapshot = snapshot_of(*manager);
    ASSERT_TRUE(snapshot.has_value());
    for (const auto& e : fs::directory_iterator(snapshot->staging_dir)) {
      leaked += read_file(e.path()) == "SECRET";
    }
    ASSERT_TRUE(manager->commit_snapshot(std::move(*snapshot)));
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0u);

  ASSERT_TRUE(manager->restore_to_turn("t0"));
  for (const auto& e : fs::recursive_directory_iterator(ws_)) {
    if (e.is_regular_file() && !e.is_symlink()) {
      EXPECT_NE(read_file(e.path()), "SECRET") << e.path();
    }
  }
  EXPECT_EQ(read_file(ws_ / "other.md"), "other");
  EXPECT_EQ(test::tree_snapshot(root_ / "outside"), outside_before);
}

}  // namespace backup_snapshot_test
}  // namespace tessaron::tools::backup
