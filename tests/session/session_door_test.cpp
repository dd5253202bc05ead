// Every writer of a session's files goes through one door: it holds the
// session's locks and checks the deletion intents only once it holds them,
// and the deletion removes the files under the same locks. Each writer is
// raced against a deletion in both orders, one side held by the door's
// hook between its check and its act while the other waits for the lock:
// a write that held the session first lands and is removed with it; one
// that waited for the deletion is refused and makes nothing again. The
// legacy migration copies through the same door and never replaces a log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "session/deletion.h"
#include "session/migration.h"
#include "session/session_files.h"
#include "session/store.h"
#include "store_child.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace session_door_test {

using tessaron::test::read_file;
using tessaron::test::write_file;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

// One side of a race, stopped at the door until the test lets it go.
class Gate {
 public:
  // Called by the side held: waits (in real time) until released.
  void pass() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // False after a minute, a margin no machine reaches.
  bool reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// The runtime's deletion, whose check before a writer's waits can be
// passed over, as if the writer had made it before the intent was
// recorded; the check at the door is the real one.
class EarlyCheckPassed final : public DeletionSeam {
 public:
  EarlyCheckPassed(std::shared_ptr<DeletionSeam> real, const bool* pass)
      : real_(std::move(real)), pass_(pass) {}

  base::Result<std::set<std::string>, SessionError> hidden_session_ids() override {
    return real_->hidden_session_ids();
  }
  base::Result<void, SessionError> ensure_session_not_deleted(const std::string& id) override {
    if (*pass_) return {};
    return real_->ensure_session_not_deleted(id);
  }
  base::Result<void, SessionError> check_held(const std::string& id) override {
    return real_->check_held(id);
  }
  void reconcile_all(std::stop_token stop) override { real_->reconcile_all(stop); }
  base::Result<SessionDeleteStatus, SessionError> delete_intent(
      const SessionDeleteIntentInput& input) override {
    return real_->delete_intent(input);
  }
  base::Result<std::vector<SessionDeleteStatus>, SessionError> list_delete_states(
      const std::optional<std::vector<std::string>>& filter) override {
    return real_->list_delete_states(filter);
  }

 private:
  std::shared_ptr<DeletionSeam> real_;
  const bool* pass_;
};

enum class Writer {
  kAppend,
  kAppendNew,
  kAppendAll,
  kChatTurn,
  kEdit,
  kDeleteMessage,
  kBackfill,
  kSaveCompaction,
  kSaveCompactionNoLog,
  kChatSummary,
  kRewrite,
  kForkInto,
};

enum class Order { kWriterHoldsFirst, kDeletionHoldsFirst };

class SessionDoorTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  void SetUp() override {
    DeletionServices d;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.spawn = [this](std::function<void(std::stop_token)> task) {
      task(processor_stop ? processor_stop->get_token() : std::stop_token{});
    };
    d.on_held = [this](const std::string& id, DoorPurpose purpose) {
      if (purpose == DoorPurpose::kRemove && id == "s" && hold_deletion && !deletion_held) {
        deletion_held = true;
        deletion_gate->pass();
      }
    };
    services.deletion = [real = deletion_factory(d), pass = &pass_early_check](
                            const std::filesystem::path& sessions_root,
                            const std::filesystem::path& images_root) {
      return std::make_shared<EarlyCheckPassed>(real(sessions_root, images_root), pass);
    };
    services.clock = &clock;
    services.sleeper = &sleeper;
    services.on_held = [this](const std::string& id, DoorPurpose) {
      if (id == "s" && hold_writer && !writer_held) {
        writer_held = true;
        writer_gate->pass();
      }
    };
  }

  std::filesystem::path log() const { return sessions() / "s.jsonl"; }
  std::filesystem::path summary() const { return sessions() / "s.compaction.json"; }

  // Session "s" as the row needs it: [m0, m1] with a summary of m0.
  void prepare(Writer writer) {
    const SessionStore store = this->store();
    if (writer == Writer::kAppendNew || writer == Writer::kForkInto) {
      ASSERT_TRUE(store.append("src", user("x0")));
      return;
    }
    if (writer == Writer::kSaveCompactionNoLog) {
      std::filesystem::create_directories(sessions());
      return;
    }
    if (writer == Writer::kBackfill) {
      std::filesystem::create_directories(sessions());
      write_file(log(), R"({"ts":"t","message":{"role":"user","content":"m0"}})"
                        "\n"
                        R"({"ts":"t","message":{"role":"user","content":"m1"}})"
                        "\n");
    } else {
      ASSERT_TRUE(store.append_all("s", {user("m0"), user("m1")}));
    }
    ASSERT_TRUE(store.save_compaction("s", CompactionData{"SUMMARY OF SECRET m0", 1, {}}));
    if (writer == Writer::kChatTurn || writer == Writer::kChatSummary) {
      auto bound = store.bind_log("s", {}, &history);
      ASSERT_TRUE(bound) << bound.error().text();
      binding.emplace(std::move(*bound));
    }
  }

  // Runs the row's writer on session "s"; "ok" or the error's text.
  std::string write(Writer writer) {
    const SessionStore store = this->store();
    auto said = [](const auto& result) { return result ? "ok" : result.error().text(); };
    switch (writer) {
      case Writer::kAppend:
      case Writer::kAppendNew:
        return said(store.append("s", user("LATE")));
      case Writer::kAppendAll:
        return said(store.append_all("s", {user("LATE"), user("LATER")}));
      case Writer::kChatTurn:
        return said(store.append_all_bound("s", *binding, {user("LATE")}));
      case Writer::kEdit:
        return said(store.edit_message("s", 0, user("EDITED")));
      case Writer::kDeleteMessage:
        return said(store.delete_message("s", 1));
      case Writer::kBackfill:
        return said(store.backfill_record_ids("s"));
      case Writer::kSaveCompaction:
      case Writer::kSaveCompactionNoLog:
        return said(store.save_compaction("s", CompactionData{"SUMMARY OF SECRET 0-1", 2, {}}));
      case Writer::kChatSummary: {
        auto saved = store.save_compaction_bound(
            "s", *binding, CompactionData{"SUMMARY OF SECRET 0-1", 2, {}}, history.fingerprints);
        if (!saved) return saved.error().text();
        return *saved ? "ok" : "not saved";
      }
      case Writer::kRewrite:
        return said(store.rewrite(
            "s", {StoredSessionRecord{"r1", "t", {{"role", "user"}, {"content", "NEW"}}}}));
      case Writer::kForkInto:
        return said(store.fork("src", "s", 99));
    }
    return "unknown writer";
  }

  std::string delete_s() {
    SessionDeleteIntentInput input;
    input.session_ids = {"s"};
    auto status = store().delete_intent(input);
    return status ? "ok" : status.error().text();
  }

  base::FakeClock clock;
  base::FakeSleeper sleeper{&clock};
  bool pass_early_check = false;
  bool hold_writer = false;
  bool writer_held = false;
  bool hold_deletion = false;
  bool deletion_held = false;
  // What a deletion's processor is asked to stop by (none: never).
  std::optional<std::stop_source> processor_stop;
  std::optional<Gate> writer_gate;
  std::optional<Gate> deletion_gate;
  LoadedHistory history;
  std::optional<LogBinding> binding;
};

TEST_F(SessionDoorTest, EveryWriterLandsBeforeADeletionOrIsRefusedAfterIt) {
  const std::string pending = "Session 's' is pending deletion";
  const std::string deleted = "Session 's' was deleted";
  struct Row {
    const char* name;
    Writer writer;
    // What the writer answers when the deletion held the session first.
    std::string refused;
    // What it answers when it held the session first: it lands, unless it
    // could see the deletion's intent before it answered.
    std::string landed = "ok";
  };
  const Row rows[] = {
      {"append", Writer::kAppend, deleted},
      {"append making the session", Writer::kAppendNew, pending},
      {"append-all", Writer::kAppendAll, deleted},
      {"a chat's turn", Writer::kChatTurn, deleted},
      {"edit", Writer::kEdit, pending},
      {"delete-message", Writer::kDeleteMessage, pending},
      {"backfill", Writer::kBackfill, pending},
      {"save-compaction", Writer::kSaveCompaction, pending},
      // With no log, the session's lock file holds it: the deletion waits,
      // and removes the summary with the rest.
      {"save-compaction with no log", Writer::kSaveCompactionNoLog, pending},
      {"a chat's summary", Writer::kChatSummary, pending},
      {"rewrite", Writer::kRewrite, pending},
      {"fork into the session", Writer::kForkInto, pending},
  };
  for (const Row& row : rows) {
    for (const Order order : {Order::kWriterHoldsFirst, Order::kDeletionHoldsFirst}) {
      const bool writer_first = order == Order::kWriterHoldsFirst;
      SCOPED_TRACE(std::string(row.name) + (writer_first ? ", writer first" : ", deletion first"));
      std::filesystem::remove_all(dir.path());
      std::filesystem::create_directories(dir.path());
      binding.reset();
      prepare(row.writer);
      writer_gate.emplace();
      deletion_gate.emplace();
      writer_held = deletion_held = false;
      std::string wrote;
      std::string deletion;
      if (writer_first) {
        pass_early_check = false;
        hold_writer = true;
        hold_deletion = false;
        std::thread writer([&] { wrote = write(row.writer); });
        ASSERT_TRUE(writer_gate->reached());
        std::thread deleter([&] { deletion = delete_s(); });
        // The deletion waits for the lock the writer holds.
        EXPECT_TRUE(clock.await_blocked_waits(1, std::chrono::minutes(1)));
        writer_gate->release();
        writer.join();
        deleter.join();
        EXPECT_EQ(wrote, row.landed);
      } else {
        // The writer looked for intents before the deletion recorded its
        // own, then waits at the door.
        pass_early_check = true;
        hold_writer = false;
        hold_deletion = true;
        std::thread deleter([&] { deletion = delete_s(); });
        ASSERT_TRUE(deletion_gate->reached());
        std::thread writer([&] { wrote = write(row.writer); });
        EXPECT_TRUE(clock.await_blocked_waits(1, std::chrono::minutes(1)));
        deletion_gate->release();
        deleter.join();
        writer.join();
        EXPECT_EQ(wrote, row.refused);
      }
      EXPECT_EQ(deletion, "ok");
      // Whichever held first, nothing of the session is left, and nothing
      // made it again.
      EXPECT_FALSE(std::filesystem::exists(log()));
      EXPECT_FALSE(std::filesystem::exists(summary()));
      pass_early_check = false;
      EXPECT_FALSE(store().exists("s"));
      auto listed = store().list();
      ASSERT_TRUE(listed);
      for (const SessionMeta& meta : *listed) EXPECT_NE(meta.session_id, "s");
      // Only the session's own log and the fork's source are ever made; the
      // lock files that held sessions without a log are gone.
      for (const auto& entry : std::filesystem::directory_iterator(sessions())) {
        const std::string name = entry.path().filename().native();
        EXPECT_TRUE(name == "src.jsonl" || name == ".delete-tombstones" ||
                    name == std::string(kSessionLocksDir))
            << name;
      }
      if (std::filesystem::exists(sessions() / kSessionLocksDir)) {
        EXPECT_TRUE(std::filesystem::is_empty(sessions() / kSessionLocksDir));
      }
    }
  }
}

// The same race with the deletion in another process (its own store, its
// own in-process locks; only the file lock is shared): an edit holding the
// log lands and is removed with it, also when its rewrite replaced the file
// the deletion waited on; an edit that waited for the deletion is refused.
TEST_F(SessionDoorTest, AnEditAndADeletionOfAnotherProcessTakeTurns) {
  for (const Order order : {Order::kWriterHoldsFirst, Order::kDeletionHoldsFirst}) {
    const bool writer_first = order == Order::kWriterHoldsFirst;
    SCOPED_TRACE(writer_first ? "edit first" : "deletion first");
    services.on_held = {};
    sleeper.set_on_sleep({});
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    ASSERT_TRUE(store().append_all("s", {user("m0"), user("m1")}));
    const std::filesystem::path holds = dir.path() / "deletion-holds";
    test::StoreChild deleter([&](const std::function<void()>& next) {
      DeletionServices d;
      d.spawn = [](std::function<void(std::stop_token)> task) { task({}); };
      if (!writer_first) {
        d.on_held = [&](const std::string& id, DoorPurpose) {
          if (id != "s" || std::filesystem::exists(holds)) return;
          write_file(holds, "");
          next();
        };
      }
      StoreServices own;
      own.deletion = deletion_factory(d);
      const SessionStore other = SessionStore::open(sessions(), images(), own);
      SessionDeleteIntentInput input;
      input.session_ids = {"s"};
      auto status = other.delete_intent(input);
      return status ? std::string("ok") : status.error().text();
    });
    ASSERT_TRUE(deleter.started());
    std::string deletion;
    std::string edited;
    if (writer_first) {
      hold_writer = false;
      services.on_held = [&](const std::string& id, DoorPurpose) {
        if (id != "s") return;
        // The deletion opens the log and waits for its file lock.
        deleter.go();
        EXPECT_TRUE(deleter.has_open(log()));
      };
      auto ok = store().edit_message("s", 1, user("EDITED"));
      edited = ok ? "ok" : ok.error().text();
      deletion = deleter.said();
      EXPECT_EQ(edited, "ok");
    } else {
      pass_early_check = true;
      deleter.go();
      for (int i = 0; i < 60'000 && !std::filesystem::exists(holds); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(std::filesystem::exists(holds));
      // The edit's first look at the file lock finds it held: the deletion
      // is let go, and the edit looks again once it has ended.
      bool let_go = false;
      sleeper.set_on_sleep([&](base::Duration) {
        if (std::exchange(let_go, true)) return;
        deleter.go();
        deletion = deleter.said();
      });
      auto ok = store().edit_message("s", 1, user("EDITED"));
      edited = ok ? "ok" : ok.error().text();
      EXPECT_TRUE(let_go);
      EXPECT_EQ(edited, "Session 's' was deleted");
    }
    services.on_held = {};
    sleeper.set_on_sleep({});
    EXPECT_EQ(deletion, "ok");
    EXPECT_FALSE(std::filesystem::exists(log()));
    EXPECT_FALSE(std::filesystem::exists(summary()));
  }
}

// A writer of another process holds the log's file lock: the deletion's
// processor waits for it as long as a writer would and then leaves the
// deletion "pending", no failure counted and no retry time set. Readers
// meanwhile never wait for that lock: listings, loads and appends of other
// sessions answer at once (no sleep, no time passing), the deleted session
// hidden. Once the peer lets go, the next listing carries the deletion out.
TEST_F(SessionDoorTest, APeersLockHoldsUpADeletionWithoutAFailureAndNoReaderWaits) {
  ASSERT_TRUE(store().append_all("s", {user("m0")}));
  ASSERT_TRUE(store().append_all("other", {user("o0")}));
  const std::string before = read_file(log());
  test::LockingChild peer(log());
  ASSERT_TRUE(peer.locked());
  const base::SteadyTime began = clock.now();
  EXPECT_EQ(delete_s(), "ok");
  // The processor's wait, and no more.
  EXPECT_EQ(clock.now() - began, kLogLockWait);
  auto pending = [&] {
    auto states = store().list_delete_states(std::nullopt);
    ASSERT_TRUE(states) << states.error().text();
    ASSERT_EQ(states->size(), 1u);
    EXPECT_EQ(states->front().state, SessionDeleteState::kPending);
    EXPECT_EQ(states->front().retry_count, 0u);
    EXPECT_FALSE(states->front().last_error.has_value());
    EXPECT_FALSE(states->front().next_retry_at.has_value());
  };
  pending();

  const std::size_t sleeps = sleeper.sleeps().size();
  const base::SteadyTime readers_began = clock.now();
  const SessionStore readers = store();
  auto listed = readers.list();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().session_id, "other");
  auto loaded = readers.load("other");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(readers.append("other", user("o1")));
  auto refused = readers.load("s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Session 's' is pending deletion");
  EXPECT_EQ(sleeper.sleeps().size(), sleeps);
  EXPECT_EQ(clock.now(), readers_began);
  pending();
  EXPECT_EQ(read_file(log()), before);

  peer.end();
  auto states = store().list_delete_states(std::nullopt);
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front().state, SessionDeleteState::kPurged);
  EXPECT_EQ(states->front().retry_count, 0u);
  EXPECT_FALSE(std::filesystem::exists(log()));
}

// The process's end stops a deletion's processor: a wait for a lock a peer
// holds ends then, not ten seconds later, and leaves the tombstone as it was,
// no failure counted, for the next pass; a lock that is free is taken all
// the same, so a stopped processor still does all that needs no wait.
TEST_F(SessionDoorTest, AStopCutsADeletionsWaitForAPeersLockShortAndLeavesItToTheNextPass) {
  enum class Stop { kBefore, kAtTheFirstLook };
  struct Row {
    const char* name;
    bool peer_holds;
    Stop stop;
    SessionDeleteState left;
    std::size_t sleeps;  // the lock wait's looks again
  };
  const Row rows[] = {
      {"a free lock, stopped before", false, Stop::kBefore, SessionDeleteState::kPurged, 0},
      {"a peer's lock, stopped before", true, Stop::kBefore, SessionDeleteState::kPending, 0},
      {"a peer's lock, stopped while waiting", true, Stop::kAtTheFirstLook,
       SessionDeleteState::kPending, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir.path());
    ASSERT_TRUE(store().append_all("s", {user("m0")}));
    const std::string before = read_file(log());
    base::UniqueFd peer(::open(log().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(peer.valid());
    if (row.peer_holds) {
      ASSERT_EQ(::flock(peer.get(), LOCK_EX), 0);
    }
    processor_stop.emplace();
    if (row.stop == Stop::kBefore) processor_stop->request_stop();
    const std::size_t slept = sleeper.sleeps().size();
    const base::SteadyTime began = clock.now();
    sleeper.set_on_sleep([this](base::Duration) { processor_stop->request_stop(); });
    EXPECT_EQ(delete_s(), "ok");
    sleeper.set_on_sleep({});
    EXPECT_EQ(sleeper.sleeps().size() - slept, row.sleeps);
    EXPECT_EQ(clock.now(), began);
    DeletionServices reading;
    reading.clock = &clock;
    auto tombstones = SessionDeleteController(sessions(), images(), reading).read_tombstones();
    ASSERT_TRUE(tombstones) << tombstones.error().text();
    ASSERT_EQ(tombstones->size(), 1u);
    EXPECT_EQ(tombstones->front().state, row.left);
    EXPECT_EQ(tombstones->front().retry_count, 0u);
    EXPECT_FALSE(tombstones->front().last_error.has_value());
    EXPECT_FALSE(tombstones->front().next_retry_at.has_value());
    if (row.left == SessionDeleteState::kPurged) {
      EXPECT_FALSE(std::filesystem::exists(log()));
      continue;
    }
    EXPECT_EQ(read_file(log()), before);
    // The next pass, once the peer has let go, carries it out.
    ASSERT_EQ(::flock(peer.get(), LOCK_UN), 0);
    auto states = store().list_delete_states(std::nullopt);
    ASSERT_TRUE(states) << states.error().text();
    ASSERT_EQ(states->size(), 1u);
    EXPECT_EQ(states->front().state, SessionDeleteState::kPurged);
    EXPECT_FALSE(std::filesystem::exists(log()));
  }
  processor_stop.reset();
}

// A file system that refuses every file lock.
class NoLocks final : public base::FileOps {
 public:
  int flock(int, int) override {
    errno = ENOLCK;
    return -1;
  }
};

TEST_F(SessionDoorTest, AFileLockTheSystemRefusesFailsTheWriteWithItsReason) {
  const std::string refused = "IO error: " + std::string(std::strerror(ENOLCK));
  NoLocks no_locks;
  StoreServices refusing = services;
  refusing.file_ops = &no_locks;
  const SessionStore store = SessionStore::open(sessions(), images(), refusing);
  struct Row {
    const char* name;
    std::function<std::string()> write;
  };
  auto said = [](const auto& result) { return result ? "ok" : result.error().text(); };
  const Row rows[] = {
      {"append", [&] { return said(store.append("s", user("LATE"))); }},
      {"append making a session", [&] { return said(store.append("new", user("LATE"))); }},
      {"edit", [&] { return said(store.edit_message("s", 0, user("EDITED"))); }},
      {"delete-message", [&] { return said(store.delete_message("s", 0)); }},
      {"save-compaction",
       [&] {
         return said(store.save_compaction("s", CompactionData{"S", 1, {}}));
       }},
      // Held by its lock file, which the system refuses to lock too.
      {"save-compaction with no log",
       [&] {
         return said(store.save_compaction("new", CompactionData{"S", 0, {}}));
       }},
      {"rewrite making a session",
       [&] { return said(store.rewrite("new", std::vector<StoredSessionRecord>{})); }},
  };
  ASSERT_TRUE(this->store().append_all("s", {user("m0"), user("m1")}));
  const std::string before = read_file(log());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.write(), refused);
    EXPECT_EQ(read_file(log()), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sessions())) {
      names.push_back(std::filesystem::relative(entry.path(), sessions()).native());
    }
    std::sort(names.begin(), names.end());
    // The (empty) folder of lock files that making "s" left.
    EXPECT_EQ(names, (std::vector<std::string>{std::string(kSessionLocksDir), "s.jsonl"}));
  }
}

class MigrationDoorTest : public SessionDoorTest {
 protected:
  std::filesystem::path legacy() const { return dir.path() / "legacy"; }

  LegacyStoreMigrationInput input() const {
    LegacyStoreMigrationInput in;
    in.legacy_sessions_dir = (legacy() / "sessions").native();
    in.legacy_images_dir = (legacy() / "images").native();
    in.target_sessions_dir = sessions().native();
    in.target_images_dir = images().native();
    return in;
  }

  std::vector<std::string> texts(const std::string& id) { return test::user_texts(store(), id); }
};

// Opens like the disk, but the first time the target log is opened, runs
// `before` first (another process making the session meanwhile).
class AppearingLog final : public base::FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    if (before && std::filesystem::path(path) == watched) std::exchange(before, nullptr)();
    return base::FileOps::open(path, flags, mode);
  }
  std::filesystem::path watched;
  std::function<void()> before;
};

TEST_F(MigrationDoorTest, AMigrationNeverReplacesALogAndAnAppendWaitsForItsCopy) {
  const std::string legacy_log =
      R"({"record_id":"l0","ts":"t","message":{"role":"user","content":"L0"}})"
      "\n"
      R"({"record_id":"l1","ts":"t","message":{"role":"user","content":"L1"}})"
      "\n";
  const std::string appeared =
      R"({"record_id":"b0","ts":"t","message":{"role":"user","content":"B0"}})"
      "\n";
  enum class Case { kAppendWaits, kLogAppears, kTargetBeingDeleted };
  struct Row {
    const char* name;
    Case what;
    std::vector<std::string> target_after;
    bool left_alone;
  };
  const Row rows[] = {
      // The run holds the new log from before it appears: the append waits
      // and lands after the copy.
      {"an append while the run copies", Case::kAppendWaits, {"L0", "L1", "B0"}, false},
      // Another process made the session after the run found its id free.
      {"a log that appeared after the run looked", Case::kLogAppears, {"B0"}, true},
      {"a target session being deleted", Case::kTargetBeingDeleted, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(legacy() / "sessions");
    write_file(legacy() / "sessions" / "s.jsonl", legacy_log);
    std::filesystem::create_directories(sessions());
    AppearingLog disk;
    Gate migration_gate;
    DoorHook hook;
    std::string appended;
    std::thread appender;
    if (row.what == Case::kAppendWaits) {
      hook = [&](const std::string& id, DoorPurpose) {
        if (id == "s") migration_gate.pass();
      };
    } else if (row.what == Case::kLogAppears) {
      disk.watched = log();
      disk.before = [&] { write_file(log(), appeared); };
    } else {
      std::filesystem::create_directories(sessions() / ".delete-tombstones");
      write_file(sessions() / ".delete-tombstones" / "t1.json",
                 R"({"schema_version":1,"tombstone_id":"t1","session_ids":["s"],)"
                 R"("state":"pending","requested_at":1,"retry_count":0})");
    }
    std::optional<base::Result<LegacyStoreMigrationResult, LegacyStoreMigrationError>> result;
    std::thread migration([&] { result = migrate_legacy_store(input(), disk, {}, hook); });
    if (row.what == Case::kAppendWaits) {
      ASSERT_TRUE(migration_gate.reached());
      appender = std::thread([&] {
        auto id = store().append("s", user("B0"));
        appended = id ? "ok" : id.error().text();
      });
      EXPECT_TRUE(clock.await_blocked_waits(1, std::chrono::minutes(1)));
      migration_gate.release();
      appender.join();
      EXPECT_EQ(appended, "ok");
    }
    migration.join();
    ASSERT_TRUE(result && *result) << (*result).error().text();
    const LegacyStoreMigrationResult& migrated = **result;
    EXPECT_EQ(migrated.session_id_map, (IdMap{{"s", "s"}}));
    if (row.left_alone) {
      EXPECT_EQ(migrated.left_alone, (std::map<std::string, std::string>{{"s", "s"}}));
      EXPECT_EQ(to_json(migrated)["left_alone"], (nlohmann::json{{"s", "s"}}));
      EXPECT_EQ(migrated.stats.skipped_sessions, 1u);
    } else {
      EXPECT_TRUE(migrated.left_alone.empty());
      EXPECT_FALSE(to_json(migrated).contains("left_alone"));
      EXPECT_EQ(migrated.stats.migrated_sessions, 1u);
    }
    if (row.what == Case::kTargetBeingDeleted) {
      EXPECT_FALSE(std::filesystem::exists(log()));
    } else {
      EXPECT_EQ(texts("s"), row.target_after);
    }
    // The legacy store is only read.
    EXPECT_EQ(read_file(legacy() / "sessions" / "s.jsonl"), legacy_log);
  }
}

// A session without a log is held by its lock file: while another process
// holds it, no writer of this one saves a summary, makes the log, or
// removes anything of it; once it lets go, they do.
TEST_F(SessionDoorTest, ASessionWithoutALogIsHeldAgainstOtherProcesses) {
  std::filesystem::create_directories(sessions() / kSessionLocksDir);
  const std::filesystem::path lock = sessions() / kSessionLocksDir / "s.lock";
  write_file(lock, "");
  test::LockingChild holder(lock);
  ASSERT_TRUE(holder.locked());
  const SessionStore store = this->store();
  const std::string locked = "Session 's' is locked by another process";
  auto saved = store.save_compaction("s", CompactionData{"S", 0, {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), locked);
  auto appended = this->store().append("s", user("m0"));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text(), locked);
  EXPECT_FALSE(std::filesystem::exists(log()));
  EXPECT_FALSE(std::filesystem::exists(summary()));
  holder.end();
  EXPECT_TRUE(this->store().save_compaction("s", CompactionData{"S", 0, {}}));
  EXPECT_TRUE(this->store().append("s", user("m0")));
  // The log stands: it holds the session, and the lock file is gone.
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A legacy session with a meta file, a summary and images but no log,
// migrated while a deletion of another process removes the target's
// session, in both orders: whichever holds the session first, nothing of it
// is in the target afterwards, and the run says it left it alone.
TEST_F(MigrationDoorTest, AMigrationAndADeletionOfAnotherProcessTakeTurnsWithoutALog) {
  for (const Order order : {Order::kWriterHoldsFirst, Order::kDeletionHoldsFirst}) {
    const bool migration_first = order == Order::kWriterHoldsFirst;
    SCOPED_TRACE(migration_first ? "migration first" : "deletion first");
    services.on_held = {};
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(legacy() / "sessions");
    std::filesystem::create_directories(legacy() / "images" / "Z");
    std::filesystem::create_directories(sessions());
    write_file(legacy() / "sessions" / "Z.meta.json", R"({"title":"Z"})");
    write_file(legacy() / "sessions" / "Z.compaction.json",
               R"({"summary":"SECRET SUMMARY OF Z","covered_message_count":1,"updated_at":"t"})");
    for (int i = 0; i < 20; ++i) {
      write_file(legacy() / "images" / "Z" / (std::to_string(i) + ".png"), "PNG");
    }
    const std::filesystem::path lock = sessions() / kSessionLocksDir / "Z.lock";
    test::StoreChild deleter([&](const std::function<void()>& next) {
      DeletionServices d;
      d.spawn = [](std::function<void(std::stop_token)> task) { task({}); };
      if (!migration_first) {
        d.on_held = [&, paused = false](const std::string& id, DoorPurpose) mutable {
          if (id == "Z" && !std::exchange(paused, true)) next();
        };
      }
      StoreServices own;
      own.deletion = deletion_factory(d);
      const SessionStore other = SessionStore::open(sessions(), images(), own);
      SessionDeleteIntentInput intent;
      intent.session_ids = {"Z"};
      auto status = other.delete_intent(intent);
      if (!status) return status.error().text();
      auto states = other.list_delete_states(std::nullopt);
      if (!states || states->size() != 1) return std::string("no state");
      return std::string(delete_state_text(states->front().state));
    });
    ASSERT_TRUE(deleter.started());
    test::BlockedLock disk;
    DoorHook hook;
    std::string deletion;
    if (migration_first) {
      // Held by the run, the session's lock file keeps the deletion
      // waiting while the files are copied.
      hook = [&](const std::string& id, DoorPurpose) {
        if (id != "Z") return;
        deleter.go();
        EXPECT_TRUE(deleter.has_open(lock));
      };
    } else {
      deleter.go();
      ASSERT_TRUE(deleter.paused());
      // The run finds the session held, and lets the deletion end.
      disk.on_blocked = [&] {
        deleter.go();
        deletion = deleter.said();
      };
    }
    auto result = migrate_legacy_store(input(), disk, {}, hook);
    if (migration_first) deletion = deleter.said();
    EXPECT_EQ(deletion, "purged");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->left_alone, (std::map<std::string, std::string>{{"Z", "Z"}}));
    EXPECT_EQ(result->stats.migrated_sessions, 0u);
    EXPECT_EQ(result->stats.migrated_images, 0u);
    for (const std::filesystem::path& path :
         {sessions() / "Z.meta.json", sessions() / "Z.compaction.json", images() / "Z", lock}) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    // Within the deletion's grace period the id stays deleted.
    auto summary = store().load_compaction("Z");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().text(), "Session 'Z' is pending deletion");
  }
}

// A target session made (by another process) after the run found its id
// free and before the run holds it keeps what it has: nothing of the
// legacy session is copied into it, and the run says it left it alone.
TEST_F(MigrationDoorTest, ATargetSessionMadeBeforeTheRunHoldsItIsLeftAlone) {
  const std::string theirs =
      R"({"record_id":"b0","ts":"t","message":{"role":"user","content":"B0"}})"
      "\n";
  struct Row {
    const char* name;
    bool legacy_log;
    std::filesystem::path appears;
  };
  const Row rows[] = {
      {"a log, where the legacy session has none", false, "Z.jsonl"},
      {"a meta file, where the legacy session has none", false, "Z.meta.json"},
      {"a meta file, where the legacy session has a log", true, "Z.meta.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(legacy() / "sessions");
    std::filesystem::create_directories(legacy() / "images" / "Z");
    std::filesystem::create_directories(sessions());
    if (row.legacy_log) {
      write_file(legacy() / "sessions" / "Z.jsonl",
                 R"({"record_id":"l0","ts":"t","message":{"role":"user","content":"L0"}})"
                 "\n");
    }
    write_file(legacy() / "sessions" / "Z.meta.json", R"({"title":"LEGACY"})");
    write_file(legacy() / "sessions" / "Z.compaction.json",
               R"({"summary":"SECRET SUMMARY OF Z","covered_message_count":1,"updated_at":"t"})");
    write_file(legacy() / "images" / "Z" / "a.png", "PNG");
    AppearingLog disk;
    disk.watched = sessions() / "Z.jsonl";
    disk.before = [&] { write_file(sessions() / row.appears, theirs); };
    auto result = migrate_legacy_store(input(), disk);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->left_alone, (std::map<std::string, std::string>{{"Z", "Z"}}));
    EXPECT_EQ(result->stats.skipped_sessions, 1u);
    EXPECT_EQ(read_file(sessions() / row.appears), theirs);
    for (const char* name : {"Z.jsonl", "Z.meta.json", "Z.compaction.json"}) {
      if (row.appears != name) {
        EXPECT_FALSE(std::filesystem::exists(sessions() / name)) << name;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(images() / "Z"));
  }
}

}  // namespace session_door_test
}  // namespace tessaron::session
