// Sessions on the file systems users have: folders without hard links or
// renames that replace nothing (FUSE mounts, shared folders of virtual
// machines), folders that fold letter case, folders whose flush the system
// does not offer, and locks that a signal interrupts. Each is a seam that
// answers as such a file system would, over a private directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "session/deletion.h"
#include "session/session_files.h"
#include "session/store.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace file_systems_test {

namespace fs = std::filesystem;
using tessaron::test::read_file;
using tessaron::test::write_file;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

// What a file system lacks, or how it answers.
struct Lacks {
  bool links = false;
  bool noreplace = false;
  // Names of one folder that differ in letter case only are one entry.
  bool case_folding = false;
  // The errno a flush of a folder answers (0: it is flushed).
  int folder_flush = 0;
  // Each lock is interrupted by a signal once before it is taken.
  bool interrupted_locks = false;
};

class LackingFs final : public base::FileOps {
 public:
  explicit LackingFs(Lacks lacks) : lacks_(lacks) {}

  int open(const char* path, int flags, mode_t mode) override {
    return base::FileOps::open(fold(path).c_str(), flags, mode);
  }
  int unlink(const char* path) override { return base::FileOps::unlink(fold(path).c_str()); }
  int lstat(const char* path, struct stat* out) override {
    return base::FileOps::lstat(fold(path).c_str(), out);
  }
  int fstatat(int dir, const char* path, struct stat* out, int flags) override {
    return base::FileOps::fstatat(dir, fold_at(dir, path).c_str(), out, flags);
  }
  int openat(int dir, const char* path, int flags, mode_t mode) override {
    return base::FileOps::openat(dir, fold_at(dir, path).c_str(), flags, mode);
  }
  int unlinkat(int dir, const char* path, int flags) override {
    return base::FileOps::unlinkat(dir, fold_at(dir, path).c_str(), flags);
  }
  int mkdir(const char* path, mode_t mode) override {
    return base::FileOps::mkdir(fold(path).c_str(), mode);
  }
  int rename(const char* from, const char* to) override {
    return base::FileOps::rename(fold(from).c_str(), fold(to).c_str());
  }
  int link(const char* from, const char* to) override {
    ++link_calls;
    if (lacks_.links) {
      errno = EPERM;
      return -1;
    }
    return base::FileOps::link(fold(from).c_str(), fold(to).c_str());
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned int flags) override {
    if (from_dir != AT_FDCWD || to_dir != AT_FDCWD || flags != RENAME_NOREPLACE) {
      return base::FileOps::renameat2(from_dir, from, to_dir, to, flags);
    }
    ++noreplace_calls;
    if (lacks_.noreplace) {
      errno = EINVAL;
      return -1;
    }
    const std::string target = fold(to);
    if (fs::exists(fs::symlink_status(target))) {
      errno = EEXIST;
      return -1;
    }
    return base::FileOps::rename(fold(from).c_str(), target.c_str());
  }
  int fsync(int fd) override {
    struct stat st {};
    if (lacks_.folder_flush != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = lacks_.folder_flush;
      return -1;
    }
    return base::FileOps::fsync(fd);
  }
  int flock(int fd, int operation) override {
    if (lacks_.interrupted_locks && (operation & LOCK_EX) != 0) {
      std::lock_guard lock(mu_);
      // Every other try is interrupted, so every lock meets one.
      if ((interrupted_ = !interrupted_)) {
        ++interruptions;
        errno = EINTR;
        return -1;
      }
    }
    return base::FileOps::flock(fd, operation);
  }

  int link_calls = 0;
  int noreplace_calls = 0;
  int interruptions = 0;

 private:
  // On a folding folder, the entry whose name differs from the one asked
  // for in letter case only is the one reached.
  std::string fold(const char* path) const {
    if (!lacks_.case_folding) return path;
    const fs::path asked(path);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(asked.parent_path(), ec)) {
      const std::string name = entry.path().filename().native();
      if (base::ascii_lower(name) == base::ascii_lower(asked.filename().native())) {
        return (asked.parent_path() / name).native();
      }
    }
    return path;
  }

  // The same for one name in the folder open at `dir`.
  std::string fold_at(int dir, const char* name) const {
    if (dir == AT_FDCWD) return fold(name);
    const std::string asked(name);
    if (!lacks_.case_folding || asked.find('/') != std::string::npos || asked == "." ||
        asked == "..") {
      return asked;
    }
    std::error_code ec;
    const fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    if (ec) return asked;
    return fs::path(fold((folder / asked).c_str())).filename().native();
  }

  Lacks lacks_;
  std::mutex mu_;
  bool interrupted_ = false;
};

class FileSystemsTest : public ::testing::Test, protected test::RuntimeDeletionFixture {
 protected:
  // The store, with deletion as the runtime runs it, on `disk`.
  SessionStore store_on(LackingFs& disk) {
    DeletionServices d;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.file_ops = &disk;
    d.spawn = [](std::function<void(std::stop_token)> task) { task({}); };
    services.deletion = deletion_factory(d);
    services.file_ops = &disk;
    services.clock = &clock;
    services.sleeper = &sleeper;
    return SessionStore::open(sessions(), images(), services);
  }

  std::string delete_ids(const SessionStore& store, std::vector<std::string> ids) {
    SessionDeleteIntentInput input;
    input.session_ids = std::move(ids);
    auto status = store.delete_intent(input);
    return status ? std::string(delete_state_text(status->state)) : status.error().text();
  }

  // The names in the sessions root and below it, but the tombstones.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(sessions())) {
      const std::string relative = fs::relative(entry.path(), sessions()).native();
      if (relative.starts_with(".delete-tombstones")) continue;
      names.push_back(relative);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Where there are no hard links, or neither links nor renames that replace
// nothing, a new session is still made (by the next way the folder
// offers), without replacing anything, and nothing temporary stays.
TEST_F(FileSystemsTest, ANewLogIsMadeWithoutLinksOrNoReplaceRenames) {
  struct Row {
    const char* name;
    Lacks lacks;
  };
  const Row rows[] = {
      {"no hard links", {.links = true}},
      {"neither links nor no-replace renames", {.links = true, .noreplace = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    LackingFs disk(row.lacks);
    const SessionStore store = store_on(disk);
    auto appended = store.append_all("new", {user("m0"), user("m1")});
    ASSERT_TRUE(appended) << appended.error().text();
    ASSERT_TRUE(store.append("new", user("m2")));
    auto forked = store.fork("new", "forked", 2);
    ASSERT_TRUE(forked) << forked.error().text();
    ASSERT_TRUE(store.rewrite(
        "rewritten", {StoredSessionRecord{"r1", "t", {{"role", "user"}, {"content", "R"}}}}));
    EXPECT_EQ(test::user_texts(store, "new"), (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(test::user_texts(store, "forked"), (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(test::user_texts(store, "rewritten"), (std::vector<std::string>{"R"}));
    // The file system was asked for what it lacks, and went on without.
    EXPECT_GT(disk.link_calls, 0);
    EXPECT_GT(disk.noreplace_calls, 0);
    // A file published where one stands leaves it as it was.
    const fs::path taken = sessions() / "taken.json";
    write_file(taken, "FIRST");
    auto published = publish_new_file(taken, "SECOND", 0644, disk);
    ASSERT_TRUE(published);
    EXPECT_FALSE(*published);
    EXPECT_EQ(read_file(taken), "FIRST");
    published = publish_new_file(sessions() / "fresh.json", "NEW", 0644, disk);
    ASSERT_TRUE(published);
    EXPECT_TRUE(*published);
    EXPECT_EQ(read_file(sessions() / "fresh.json"), "NEW");
    EXPECT_EQ(leftovers(),
              (std::vector<std::string>{".session-locks", "forked.jsonl", "fresh.json", "new.jsonl",
                                        "rewritten.jsonl", "taken.json"}));
  }
}

// On a folder that folds letter case, "Abc" and "abc" would be one file:
// "abc" is served nothing of "Abc"'s, cannot be made over it, and its
// deletion removes nothing of "Abc"'s.
TEST_F(FileSystemsTest, OnAFolderThatFoldsCaseTwoIdsAreNeverServedFromOneFile) {
  LackingFs disk({.case_folding = true});
  const SessionStore store = store_on(disk);
  ASSERT_TRUE(store.append_all("Abc", {user("A0"), user("A1")}));
  ASSERT_TRUE(store.save_compaction("Abc", CompactionData{"SUMMARY OF Abc", 1, {}}));
  fs::create_directories(images() / "Abc");
  write_file(images() / "Abc" / "i.png", "PNG");
  write_file(sessions() / "Abc.meta.json", "{}");

  auto loaded = store.load("abc");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(store.exists("abc"));
  auto summary = store.load_compaction("abc");
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->has_value());
  auto appended = store.append("abc", user("B0"));
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().text().find("ignores letter case"), std::string::npos)
      << appended.error().text();
  EXPECT_FALSE(store.edit_message("abc", 0, user("EDITED")));
  EXPECT_FALSE(store.save_compaction("abc", CompactionData{"SUMMARY OF abc", 1, {}}));

  EXPECT_EQ(delete_ids(store, {"abc"}), "pending");
  auto states = store.list_delete_states(std::nullopt);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front().state, SessionDeleteState::kPurged);
  EXPECT_EQ(test::user_texts(store, "Abc"), (std::vector<std::string>{"A0", "A1"}));
  summary = store.load_compaction("Abc");
  ASSERT_TRUE(summary && summary->has_value());
  EXPECT_EQ((*summary)->summary, "SUMMARY OF Abc");
  EXPECT_TRUE(fs::exists(sessions() / "Abc.meta.json"));
  EXPECT_EQ(read_file(images() / "Abc" / "i.png"), "PNG");
  auto listed = store.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().session_id, "Abc");
}

// The scratch folders of "Abc" and "abc" would be one on a folder that
// folds letter case: deleting "abc" leaves "Abc"'s, and "Abc"'s own
// deletion removes it.
TEST_F(FileSystemsTest, OnAFolderThatFoldsCaseADeletionRemovesOnlyItsOwnScratchFolder) {
  LackingFs disk({.case_folding = true});
  const SessionStore store = store_on(disk);
  const fs::path root = dir.path() / "runs";
  write_file(root / "Abc" / "work" / "notes.txt", "Abc's");
  ASSERT_TRUE(store.append_all("Abc", {user("A0")}));
  auto delete_with_scratch = [&](const char* id) {
    SessionDeleteIntentInput input;
    input.session_ids = {id};
    input.abandon_scratch = true;
    input.scratch_root = root.native();
    auto status = store.delete_intent(input);
    return status ? std::string(delete_state_text(status->state)) : status.error().text();
  };
  EXPECT_EQ(delete_with_scratch("abc"), "pending");
  auto states = store.list_delete_states(std::nullopt);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front().state, SessionDeleteState::kPurged);
  EXPECT_EQ(read_file(root / "Abc" / "work" / "notes.txt"), "Abc's");
  EXPECT_EQ(test::user_texts(store, "Abc"), (std::vector<std::string>{"A0"}));

  EXPECT_EQ(delete_with_scratch("Abc"), "pending");
  EXPECT_FALSE(fs::exists(root / "Abc"));
}

// On a folder that folds letter case, while "Abc" has a log and no summary,
// every writer of "abc" is refused as its append is (a summary saved there
// would take the name of "Abc"'s), and "Abc" saves its own afterwards.
TEST_F(FileSystemsTest, OnAFolderThatFoldsCaseEveryWriterOfAnotherSpellingIsRefused) {
  LackingFs disk({.case_folding = true});
  const SessionStore store = store_on(disk);
  ASSERT_TRUE(store.append_all("Abc", {user("A0"), user("A1")}));
  auto said = [](const auto& result) { return result ? "ok" : result.error().text(); };
  struct Row {
    const char* name;
    std::function<std::string()> write;
  };
  const Row rows[] = {
      {"append", [&] { return said(store.append("abc", user("B0"))); }},
      {"save-compaction",
       [&] {
         return said(store.save_compaction("abc", CompactionData{"SUMMARY OF abc", 1, {}}));
       }},
      {"rewrite", [&] { return said(store.rewrite("abc", {})); }},
      {"edit", [&] { return said(store.edit_message("abc", 0, user("EDITED"))); }},
      {"delete-message", [&] { return said(store.delete_message("abc", 0)); }},
      {"fork to it", [&] { return said(store.fork("Abc", "abc", 1)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = row.write();
    EXPECT_NE(answer.find("ignores letter case"), std::string::npos) << answer;
    EXPECT_EQ(leftovers(), (std::vector<std::string>{".session-locks", "Abc.jsonl"}));
  }
  auto saved = store.save_compaction("Abc", CompactionData{"SUMMARY OF Abc", 1, {}});
  ASSERT_TRUE(saved) << saved.error().text();
  auto summary = store.load_compaction("Abc");
  ASSERT_TRUE(summary && summary->has_value());
  EXPECT_EQ((*summary)->summary, "SUMMARY OF Abc");
  EXPECT_EQ(test::user_texts(store, "Abc"), (std::vector<std::string>{"A0", "A1"}));
}

// On a folder that folds letter case, a deletion removes the temporaries
// killed writers of its session left, and none of another spelling's.
TEST_F(FileSystemsTest, OnAFolderThatFoldsCaseADeletionRemovesOnlyItsOwnTemporaries) {
  LackingFs disk({.case_folding = true});
  const SessionStore store = store_on(disk);
  ASSERT_TRUE(store.append_all("Abc", {user("A0")}));
  const SessionFileNames theirs = session_file_names(sessions(), images(), "Abc");
  const SessionFileNames ours = session_file_names(sessions(), images(), "abc");
  const fs::path their_summary = session_temporary(theirs.compaction);
  const fs::path their_log = session_temporary(theirs.log);
  write_file(their_summary, "SUMMARY OF Abc");
  write_file(their_log, "LOG OF Abc");
  write_file(session_temporary(ours.compaction), "SUMMARY OF abc");
  write_file(session_temporary(ours.meta), "META OF abc");
  EXPECT_EQ(delete_ids(store, {"abc"}), "pending");
  auto states = store.list_delete_states(std::nullopt);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front().state, SessionDeleteState::kPurged);
  std::vector<std::string> kept = {".session-locks", "Abc.jsonl", their_summary.filename().native(),
                                   their_log.filename().native()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(leftovers(), kept);
  EXPECT_EQ(read_file(their_summary), "SUMMARY OF Abc");
  EXPECT_EQ(test::user_texts(store, "Abc"), std::vector<std::string>{"A0"});
}

// A deletion whose folder flush fails reaches its end where the system
// does not offer folder flushes; where a step truly fails, the deletion
// waits for its retry, and every other session lists and loads meanwhile.
TEST_F(FileSystemsTest, OneDeletionsFailedStepNeverStopsTheOthers) {
  struct Row {
    const char* name;
    int folder_flush;
    // The deletion's state once asked, and once listed.
    bool purged;
  };
  const Row rows[] = {
      {"a folder flush not offered (EINVAL)", EINVAL, true},
      {"a folder flush not offered (ENOTSUP)", ENOTSUP, true},
      {"a folder flush that fails (EIO)", EIO, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    LackingFs plain({});
    const SessionStore writer = store_on(plain);
    ASSERT_TRUE(writer.append_all("gone", {user("G0")}));
    ASSERT_TRUE(writer.append_all("kept", {user("K0")}));
    LackingFs disk({.folder_flush = row.folder_flush});
    const SessionStore store = store_on(disk);
    const std::string asked = delete_ids(store, {"gone"});
    if (row.purged) {
      EXPECT_EQ(asked, "pending");
      EXPECT_FALSE(fs::exists(sessions() / "gone.jsonl"));
    } else {
      EXPECT_NE(asked.find("Input/output error"), std::string::npos) << asked;
    }
    for (int pass = 0; pass < 2; ++pass) {
      auto listed = store.list();
      ASSERT_TRUE(listed) << listed.error().text();
      std::vector<std::string> ids;
      for (const SessionMeta& meta : *listed) ids.push_back(meta.session_id);
      if (row.purged) {
        EXPECT_EQ(ids, std::vector<std::string>{"kept"});
      } else {
        EXPECT_NE(std::find(ids.begin(), ids.end(), "kept"), ids.end());
      }
      EXPECT_EQ(test::user_texts(store, "kept"), std::vector<std::string>{"K0"});
    }
  }
}

// A lock interrupted by a signal is tried again wherever one is taken:
// making a session, appending, forking, saving a summary with no log,
// deleting.
TEST_F(FileSystemsTest, ALockInterruptedByASignalIsTriedAgain) {
  LackingFs disk({.interrupted_locks = true});
  const SessionStore store = store_on(disk);
  auto appended = store.append("s", user("m0"));
  ASSERT_TRUE(appended) << appended.error().text();
  ASSERT_TRUE(store.append("s", user("m1")));
  auto forked = store.fork("s", "f", 1);
  ASSERT_TRUE(forked) << forked.error().text();
  auto saved = store.save_compaction("nolog", CompactionData{"S", 0, {}});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(test::user_texts(store, "s"), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(test::user_texts(store, "f"), std::vector<std::string>{"m0"});
  EXPECT_EQ(delete_ids(store, {"s", "nolog"}), "pending");
  EXPECT_FALSE(fs::exists(sessions() / "s.jsonl"));
  EXPECT_FALSE(fs::exists(sessions() / "nolog.compaction.json"));
  EXPECT_GE(disk.interruptions, 4);
}

}  // namespace file_systems_test
}  // namespace tessaron::session
