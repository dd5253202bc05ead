// The names the door gives a session's files, and what stands at them: the
// temporaries a killed writer leaves go with the session's deletion; an id
// some of whose names would not fit is refused whole, and taken as having
// no files by readers and the deletion; the lock folder is the door's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_name_limit.h"
#include "session/deletion.h"
#include "session/migration.h"
#include "session/session_files.h"
#include "session/store.h"
#include "store_child.h"
#include "store_fixture.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace session_names_test {

namespace fs = std::filesystem;
using tessaron::test::read_file;
using tessaron::test::write_file;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

class SessionNamesTest : public ::testing::Test, protected test::RuntimeDeletionFixture {
 protected:
  SessionNamesTest() { use_runtime_deletion(Processors::kAtOnce); }

  // What a deletion of `ids` says once asked and once listed: its state, or
  // the error of either.
  std::string delete_ids(const SessionStore& store, std::vector<std::string> ids,
                         const std::optional<fs::path>& abandoned_scratch_root = {}) {
    SessionDeleteIntentInput input;
    input.session_ids = std::move(ids);
    if (abandoned_scratch_root) {
      input.abandon_scratch = true;
      input.scratch_root = abandoned_scratch_root->native();
    }
    auto status = store.delete_intent(input);
    if (!status) return status.error().text();
    auto states = store.list_delete_states(std::nullopt);
    if (!states) return states.error().text();
    for (const SessionDeleteStatus& state : *states) {
      if (state.tombstone_id == status->tombstone_id) {
        std::string said(delete_state_text(state.state));
        if (state.last_error) said += ": " + *state.last_error;
        return said;
      }
    }
    return "no state";
  }

  // The names below `root` (relative, sorted), the tombstones left out.
  static std::vector<std::string> names_below(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string relative = fs::relative(entry.path(), root).native();
      if (relative.starts_with(".delete-tombstones")) continue;
      names.push_back(relative);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Stops a writer at its rename, as a kill between its temporary's flush and
// its rename would find it: the work says so (the test's `next`) and waits
// there for the kill.
class StopsAtRename final : public base::FileOps {
 public:
  explicit StopsAtRename(std::function<void()> stop) : stop_(std::move(stop)) {}
  int rename(const char* from, const char* to) override {
    stop_();
    return base::FileOps::rename(from, to);
  }

 private:
  std::function<void()> stop_;
};

// A writer killed before its rename leaves its temporary beside the
// session's files, holding the summary it saved or every message of the
// edit it made; the deletion of that session removes it, and nothing of
// another session's (a temporary of another session, or of a longer id
// that begins the same, or a file of a form the door never gives).
TEST_F(SessionNamesTest, ATemporaryAKilledWriterLeftGoesWithItsSessionsDeletion) {
  struct Row {
    const char* name;
    const char* id;
    // What the writer does; its temporary holds `secret`.
    std::function<std::string(const SessionStore&)> write;
    const char* secret;
  };
  auto said = [](const auto& result) { return result ? "ok" : result.error().text(); };
  const Row rows[] = {
      {"a summary's save of a session without a log", "K",
       [&](const SessionStore& s) {
         return said(s.save_compaction("K", CompactionData{"SECRET SUMMARY", 0, {}}));
       },
       "SECRET SUMMARY"},
      {"an edit, which writes every message again", "R",
       [&](const SessionStore& s) { return said(s.edit_message("R", 1, user("SECRET EDIT"))); },
       "SECRET EDIT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path());
    const SessionStore store = this->store();
    if (std::string(row.id) == "R") {
      ASSERT_TRUE(store.append_all("R", {user("SECRET FIRST"), user("m1")}));
    }
    // Another session's files and temporaries, which stay.
    ASSERT_TRUE(store.append_all("R2", {user("OTHER")}));
    const SessionFileNames own = session_file_names(sessions(), images(), row.id);
    const SessionFileNames other = session_file_names(sessions(), images(), "R2");
    const fs::path other_temporary = session_temporary(other.compaction);
    write_file(other_temporary, "OTHER SUMMARY");
    const fs::path unlike = own.log.native() + ".tmp";
    write_file(unlike, "NOT A TEMPORARY OF THE DOOR");
    {
      test::StoreChild writer([&](const std::function<void()>& next) {
        StopsAtRename disk(next);
        StoreServices own_services;
        own_services.file_ops = &disk;
        own_services.deletion = services.deletion;
        return row.write(SessionStore::open(sessions(), images(), own_services));
      });
      ASSERT_TRUE(writer.started());
      writer.go();
      ASSERT_TRUE(writer.paused());
      // Killed at the destructor, before its rename.
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(sessions())) {
      if (is_session_temporary(entry.path().filename().native(), own)) left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(read_file(left.front()).find(row.secret), std::string::npos);

    EXPECT_EQ(delete_ids(store, {row.id}), "purged");
    EXPECT_FALSE(fs::exists(left.front()));
    std::vector<std::string> kept = {".session-locks", "R2.jsonl",
                                     other_temporary.filename().native(),
                                     unlike.filename().native()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_below(sessions()), kept);
    EXPECT_EQ(read_file(other_temporary), "OTHER SUMMARY");
    EXPECT_EQ(test::user_texts(store, "R2"), std::vector<std::string>{"OTHER"});
  }
}

// The temporaries are named in one place and known from it: the form of
// each of the session's files, exactly, and nothing else.
TEST(SessionTemporaries, OnlyTheDoorsFormForTheSessionsOwnFilesIsTheSessions) {
  const SessionFileNames names = session_file_names("/s", "/i", "abc");
  for (const fs::path* target : {&names.log, &names.compaction, &names.meta}) {
    const fs::path made = session_temporary(*target);
    EXPECT_EQ(made.parent_path(), fs::path("/s"));
    EXPECT_TRUE(is_session_temporary(made.filename().native(), names)) << made;
  }
  struct Row {
    const char* name;
    const char* entry;
  };
  const Row others[] = {
      {"the log itself", "abc.jsonl"},
      {"another spelling", "Abc.jsonl.12.0123456789ab.tmp"},
      {"a longer id", "abcd.jsonl.12.0123456789ab.tmp"},
      {"a shorter id", "ab.jsonl.12.0123456789ab.tmp"},
      {"no process id", "abc.jsonl..0123456789ab.tmp"},
      {"upper-case hex", "abc.jsonl.12.0123456789AB.tmp"},
      {"short hex", "abc.jsonl.12.0123456789a.tmp"},
      {"a lock file's name", "abc.lock.12.0123456789ab.tmp"},
      {"a cut name", "abc.json.12.0123456789ab.tmp"},
  };
  for (const Row& row : others) EXPECT_FALSE(is_session_temporary(row.entry, names)) << row.name;
}

// Where a file's temporary would not fit beside it (ids near the limit),
// its name is cut and carries a digest of the whole: it fits, and it is
// known as that file's only, also against an id that is the same but one
// character longer, whose cut names begin alike.
TEST_F(SessionNamesTest, TemporariesOfLongIdsFitAndAreKnownAsTheirOwn) {
  fs::create_directories(sessions());
  const std::size_t limit = base::file_name_limit(sessions());
  ASSERT_GT(limit, kLongestNameBeyondStem + 1);
  const std::string longest(limit - kLongestNameBeyondStem, 'x');
  const std::string shorter = longest.substr(1);
  const SessionFileNames a = session_file_names(sessions(), images(), longest);
  const SessionFileNames b = session_file_names(sessions(), images(), shorter);
  for (const auto& [own, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    for (const fs::path* target : {&own->log, &own->compaction, &own->meta}) {
      SCOPED_TRACE(target->filename().native());
      const std::string made = session_temporary(*target).filename().native();
      EXPECT_LE(made.size(), limit);
      EXPECT_TRUE(is_session_temporary(made, *own));
      EXPECT_FALSE(is_session_temporary(made, *other));
    }
  }
  // The longest id's writers work, and its deletion takes a killed
  // writer's temporary with it.
  const SessionStore store = this->store();
  ASSERT_TRUE(store.append_all(longest, {user("m0")}));
  ASSERT_TRUE(store.save_compaction(longest, CompactionData{"S", 1, {}}));
  const fs::path left = session_temporary(a.compaction);
  write_file(left, "A KILLED WRITER'S SUMMARY");
  EXPECT_EQ(delete_ids(store, {longest}), "purged");
  EXPECT_FALSE(fs::exists(left));
}

// Ids whose names all fit work; an id one character longer, or one whose
// log name fits but whose summary's does not, is refused whole by every
// writer, naming the limit, with nothing written; readers take its names
// as missing files, and its deletion completes.
TEST_F(SessionNamesTest, AnIdSomeOfWhoseNamesWouldNotFitIsRefusedWhole) {
  const std::size_t limit = base::file_name_limit(dir.path());
  ASSERT_GT(limit, kLongestNameBeyondStem + 6);
  const std::size_t most = limit - kLongestNameBeyondStem;
  const std::string refused_prefix =
      "IO error: File name too long: a session id may have at most " + std::to_string(most) +
      " characters here";
  struct Row {
    const char* name;
    std::size_t length;
  };
  const Row rows[] = {
      {"the longest that fits", most},
      {"one longer", most + 1},
      {"a log name that fits, a summary's that does not", limit - 12},
      {"a log name that does not fit", limit},
      {"no name that fits", limit + 45},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path());
    const SessionStore store = this->store();
    // Non-ASCII characters count as one each, as the file-name form has it.
    const std::string id = "\xC3\xA9" + std::string(row.length - 1, 'x');
    const bool fits = row.length <= most;
    auto said = [](const auto& result) { return result ? "ok" : result.error().text(); };
    ASSERT_TRUE(store.append_all("src", {user("S0"), user("S1")}));
    const std::vector<std::string> before = names_below(sessions());
    // In this order, each finds what the one before made.
    const std::vector<std::pair<const char*, std::function<std::string()>>> writers = {
        {"fork to it", [&] { return said(store.fork("src", id, 2)); }},
        {"append", [&] { return said(store.append(id, user("m0"))); }},
        {"append-all",
         [&] {
           return said(store.append_all(id, {user("m1"), user("m2")}));
         }},
        {"save-compaction",
         [&] {
           return said(store.save_compaction(id, CompactionData{"S", 1, {}}));
         }},
        {"edit", [&] { return said(store.edit_message(id, 4, user("E"))); }},
        {"delete-message", [&] { return said(store.delete_message(id, 4)); }},
        {"rewrite", [&] { return said(store.rewrite(id, {})); }},
    };
    for (const auto& [writer, write] : writers) {
      SCOPED_TRACE(writer);
      const std::string answer = write();
      if (fits) {
        EXPECT_EQ(answer, "ok");
      } else {
        EXPECT_TRUE(answer.starts_with(refused_prefix)) << answer;
        EXPECT_EQ(names_below(sessions()), before);
      }
    }
    if (!fits) {
      // What an older runtime may have left at the names that fit: a log
      // of an id up to its own limit, and the image folder.
      const SessionFileNames names = session_file_names(sessions(), images(), id);
      if (names.log.filename().native().size() <= limit) {
        write_file(names.log, R"({"id":"r1","ts":"t","message":{"role":"user","content":"OLD"}})"
                              "\n");
      }
      if (names.image_dir.filename().native().size() <= limit) {
        write_file(names.image_dir / "i.png", "PNG");
      }
      auto loaded = store.load(id);
      ASSERT_TRUE(loaded) << loaded.error().text();
      auto summary = store.load_compaction(id);
      ASSERT_TRUE(summary) << summary.error().text();
      EXPECT_FALSE(summary->has_value());
    }
    // Its scratch folder abandoned too: a name too long there is none.
    fs::create_directories(dir.path() / "scratch");
    EXPECT_EQ(delete_ids(store, {id}, dir.path() / "scratch"), "purged");
    EXPECT_EQ(names_below(sessions()), (std::vector<std::string>{".session-locks", "src.jsonl"}));
    EXPECT_EQ(names_below(images()), std::vector<std::string>{});
  }
}

// A migration that meets a session the target cannot take (its id too
// long there) reports it and moves the others; the legacy files stay.
TEST_F(SessionNamesTest, AMigrationMovesEverySessionButOneItCannotTake) {
  const std::size_t limit = base::file_name_limit(dir.path());
  const std::string long_id(limit - 12, 'L');
  const fs::path legacy = dir.path() / "legacy";
  const std::string record = R"({"id":"r1","ts":"t","message":{"role":"user","content":"hi"}})"
                             "\n";
  for (const std::string& id : {std::string("a"), long_id, std::string("z")}) {
    write_file(legacy / "sessions" / (id + ".jsonl"), record);
  }
  LegacyStoreMigrationInput input;
  input.legacy_sessions_dir = (legacy / "sessions").native();
  input.legacy_images_dir = (legacy / "images").native();
  input.target_sessions_dir = sessions().native();
  input.target_images_dir = images().native();
  auto result = migrate_legacy_store(input);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->completed);
  EXPECT_EQ(result->stats.migrated_sessions, 2u);
  ASSERT_EQ(result->not_moved.size(), 1u);
  EXPECT_TRUE(result->not_moved.begin()->second.starts_with("IO error: File name too long: "))
      << result->not_moved.begin()->second;
  EXPECT_EQ(result->not_moved.begin()->first, long_id);
  EXPECT_FALSE(result->session_id_map.contains(long_id));
  EXPECT_EQ(to_json(*result)["not_moved"][long_id], result->not_moved.begin()->second);
  EXPECT_EQ(test::user_texts(store(), "a"), std::vector<std::string>{"hi"});
  EXPECT_EQ(test::user_texts(store(), "z"), std::vector<std::string>{"hi"});
  EXPECT_TRUE(fs::exists(legacy / "sessions" / (long_id + ".jsonl")));
}

// The lock folder is the door's own: reached without following a link, a
// link, a file or a folder this process may not write there refuses a new
// session with the folder's name and the reason, and removes nothing
// wherever the link leads.
TEST_F(SessionNamesTest, TheLockFolderIsNeverFollowedAndItsErrorsNameIt) {
  const fs::path folder = sessions() / kSessionLocksDir;
  struct Row {
    const char* name;
    std::function<void()> put;
    const char* reason;
  };
  const fs::path elsewhere = dir.path() / "elsewhere";
  const Row rows[] = {
      {"a link to another folder",
       [&] {
         fs::create_directories(elsewhere);
         write_file(elsewhere / "build.lock", "THEIRS");
         fs::create_directory_symlink(elsewhere, folder);
       },
       "is a symbolic link, not followed"},
      {"a file", [&] { write_file(folder, "A FILE"); }, "is not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path());
    fs::create_directories(sessions());
    row.put();
    const SessionStore store = this->store();
    auto appended = store.append("build", user("m0"));
    ASSERT_FALSE(appended);
    const std::string text = appended.error().text();
    EXPECT_NE(text.find(folder.native()), std::string::npos) << text;
    EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(sessions() / "build.jsonl"));
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere / "build.lock"), "THEIRS");
      std::vector<std::string> there = names_below(elsewhere);
      EXPECT_EQ(there, std::vector<std::string>{"build.lock"});
    }
    // A deletion that must hold a session without a log says the same,
    // once.
    const std::string deletion = delete_ids(store, {"build"});
    EXPECT_NE(deletion.find(row.reason), std::string::npos) << deletion;
    EXPECT_EQ(deletion.find("IO error: IO error"), std::string::npos) << deletion;
  }
}

// Another user's lock folder, in which this user may make no file: a new
// session is refused, naming the folder and the reason.
TEST_F(SessionNamesTest, AnotherUsersLockFolderRefusesANewSessionNamingIt) {
  fs::create_directories(sessions() / kSessionLocksDir);
  fs::permissions(sessions() / kSessionLocksDir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  const tessaron::test::AsNobody outcome = tessaron::test::run_as_nobody(dir.path(), [this] {
    // The folder is this process's user's when permission bits bind it:
    // then it is made unwritable for the body alone.
    const std::string folder = "sessions/" + std::string(kSessionLocksDir);
    if (::access(folder.c_str(), W_OK) == 0 && ::chmod(folder.c_str(), 0555) != 0) {
      return std::string("chmod failed");
    }
    StoreServices own = services;
    auto appended = SessionStore::open("sessions", "images", own).append("build", user("m0"));
    return appended ? std::string("ok") : appended.error().text();
  });
  if (!outcome.output) GTEST_SKIP() << outcome.why_not;
  EXPECT_NE(outcome.output->find("sessions/" + std::string(kSessionLocksDir)), std::string::npos)
      << *outcome.output;
  EXPECT_NE(outcome.output->find(std::strerror(EACCES)), std::string::npos) << *outcome.output;
  EXPECT_FALSE(fs::exists(sessions() / "build.jsonl"));
  fs::permissions(sessions() / kSessionLocksDir, fs::perms::owner_all);
}

// The system refuses the log's lock (ENOLCK, EIO) to a writer that holds
// the session's lock file; then the lock file goes with its hold.
class RefusesLogLocks final : public base::FileOps {
 public:
  explicit RefusesLogLocks(int error) : error_(error) {}
  int flock(int fd, int operation) override {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096] = {};
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if ((operation & LOCK_EX) != 0 && n > 0 &&
        std::string(target).find(".lock") == std::string::npos) {
      errno = error_;
      return -1;
    }
    return base::FileOps::flock(fd, operation);
  }

 private:
  int error_;
};

// No lock file stays once its holder lets go: a writer refused after it
// took the lock file, and every request on an id without a log (an edit, a
// message's deletion, a fork's source, a summary's save, a deletion).
TEST_F(SessionNamesTest, NoLockFileStaysOnceItsHolderLetsGo) {
  auto said = [](const auto& result) { return result ? "ok" : result.error().text(); };
  RefusesLogLocks no_lock(ENOLCK);
  RefusesLogLocks io_error(EIO);
  StoreServices refusing_no_lock = services;
  refusing_no_lock.file_ops = &no_lock;
  StoreServices refusing_io = services;
  refusing_io.file_ops = &io_error;
  struct Row {
    const char* name;
    std::function<std::string()> request;
    bool succeeds;
  };
  const Row rows[] = {
      {"a new session whose log's lock the system refuses (ENOLCK)",
       [&] {
         return said(SessionStore::open(sessions(), images(), refusing_no_lock)
                         .append("absent", user("m0")));
       },
       false},
      {"a new session whose log's lock the system refuses (EIO)",
       [&] {
         return said(
             SessionStore::open(sessions(), images(), refusing_io).append("absent", user("m0")));
       },
       false},
      {"an edit", [&] { return said(store().edit_message("absent", 0, user("E"))); }, false},
      {"a message's deletion", [&] { return said(store().delete_message("absent", 0)); }, false},
      {"a fork's source", [&] { return said(store().fork("absent", "forked", 0)); }, true},
      {"a summary's save",
       [&] {
         return said(store().save_compaction("absent", CompactionData{"S", 0, {}}));
       },
       true},
      {"a deletion", [&] { return delete_ids(store(), {"absent"}) == "purged" ? "ok" : "no"; },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path());
    ASSERT_TRUE(store().append_all("kept", {user("K")}));
    const std::string answer = row.request();
    EXPECT_EQ(answer == "ok", row.succeeds) << answer;
    EXPECT_FALSE(fs::exists(sessions() / "absent.jsonl"));
    EXPECT_TRUE(fs::is_empty(sessions() / kSessionLocksDir))
        << names_below(sessions() / kSessionLocksDir).front();
  }
}

// A holder of another process that lets a session without a log go
// removes its lock file; a writer of this one that waited for it (it
// opened the file removed), or came after, makes the session all the same,
// and no lock file stays.
TEST_F(SessionNamesTest, AWriterThatWaitedForARemovedLockFileGoesOn) {
  enum class Order { kWaitedForIt, kCameAfter };
  for (const Order order : {Order::kWaitedForIt, Order::kCameAfter}) {
    SCOPED_TRACE(order == Order::kWaitedForIt ? "waited for it" : "came after");
    fs::remove_all(dir.path());
    const fs::path lock = sessions() / kSessionLocksDir / "s.lock";
    test::StoreChild holder([&](const std::function<void()>& next) {
      StoreServices own;
      own.deletion = services.deletion;
      own.on_held = [&](const std::string&, DoorPurpose) { next(); };
      auto saved = SessionStore::open(sessions(), images(), own)
                       .save_compaction("s", CompactionData{"THEIRS", 0, {}});
      return saved ? std::string("ok") : saved.error().text();
    });
    ASSERT_TRUE(holder.started());
    holder.go();
    ASSERT_TRUE(holder.paused());
    ASSERT_TRUE(fs::exists(lock));
    test::BlockedLock disk;
    StoreServices waiting = services;
    waiting.file_ops = &disk;
    std::string theirs;
    if (order == Order::kWaitedForIt) {
      disk.on_blocked = [&] {
        holder.go();
        theirs = holder.said();
      };
    } else {
      holder.go();
      theirs = holder.said();
    }
    auto appended = SessionStore::open(sessions(), images(), waiting).append("s", user("OURS"));
    ASSERT_TRUE(appended) << appended.error().text();
    EXPECT_EQ(theirs, "ok");
    EXPECT_EQ(test::user_texts(store(), "s"), std::vector<std::string>{"OURS"});
    auto summary = store().load_compaction("s");
    ASSERT_TRUE(summary && summary->has_value());
    EXPECT_EQ((*summary)->summary, "THEIRS");
    EXPECT_TRUE(fs::is_empty(sessions() / kSessionLocksDir));
  }
}

// A lock file left by a killed holder is taken by the next holder, which
// removes it when it lets go.
TEST_F(SessionNamesTest, AKilledHoldersLockFileGoesWithTheNextHolder) {
  const fs::path lock = sessions() / kSessionLocksDir / "s.lock";
  {
    test::StoreChild holder([&](const std::function<void()>& next) {
      StoreServices own;
      own.deletion = services.deletion;
      own.on_held = [&](const std::string&, DoorPurpose) { next(); };
      return std::string(
          SessionStore::open(sessions(), images(), own).save_compaction("s", {"S", 0, {}}) ? "ok"
                                                                                           : "no");
    });
    ASSERT_TRUE(holder.started());
    holder.go();
    ASSERT_TRUE(holder.paused());
    ASSERT_TRUE(fs::exists(lock));
  }
  ASSERT_TRUE(fs::exists(lock));
  auto saved = store().save_compaction("s", CompactionData{"S2", 0, {}});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(fs::exists(lock));
  auto summary = store().load_compaction("s");
  ASSERT_TRUE(summary && summary->has_value());
  EXPECT_EQ((*summary)->summary, "S2");
}

}  // namespace session_names_test
}  // namespace tessaron::session
