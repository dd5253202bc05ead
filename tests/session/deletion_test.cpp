/*
 * Drives deletion tombstones through their states on a fake clock: recorded as pending, log
 * removed, secondary files removed, purged, and collected a minute later. The main fixture stores
 * the processors that commits start instead of running them, so a test decides when work is done:
 * by running a stored processor, by advancing a tombstone itself, or by listing, which makes a
 * pass of its own. Each controller() call builds a new controller over the same directories, so
 * state passes between calls through the disk, while the clock, sleeper and file operations are
 * shared.
 */
#include "session/deletion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/store.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace deletion_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// File operations that fail removals of chosen paths and count writes.
class FailingOps final : public base::FileOps {
 public:
  // Fails by file name alone, whatever the directory, and before the real call, so the file stays
  // in place and the removal can succeed once the name is taken out of `failing`.
  int unlink(const char* path) override {
    if (fails(path)) return fail();
    return base::FileOps::unlink(path);
  }
  // Counts attempts, failed ones included. `on_rename` runs after the real rename, when the new
  // tombstone is already on disk.
  int rename(const char* from, const char* to) override {
    ++renames;
    const int result = base::FileOps::rename(from, to);
    if (on_rename) on_rename();
    return result;
  }
  int open(const char* path, int flags, mode_t mode) override {
    // Opens that may create a file are counted, so a test can show that a pass did not even start
    // a temporary file.
    if (flags & O_CREAT) ++creates;
    return base::FileOps::open(path, flags, mode);
  }

  std::mutex mu;
  std::set<std::string> failing;  // file names whose removal fails
  std::atomic<int> renames = 0;
  std::atomic<int> creates = 0;
  std::function<void()> on_rename;  // after each rename (a tombstone written)

 private:
  bool fails(const char* path) {
    std::lock_guard lock(mu);
    return failing.contains(fs::path(path).filename().native());
  }
  // Reports failure as a system call does, by -1 and errno. EACCES is what appears as "Permission
  // denied" in the stored `last_error`.
  static int fail() {
    errno = EACCES;
    return -1;
  }
};

class DeletionTest : public ::testing::Test {
 protected:
  tessaron::test::TempDir dir{"deletion"};
  base::FakeClock clock;
  // Built from the address of `clock`, so it is declared after it.
  base::FakeSleeper sleeper{&clock};
  FailingOps ops;
  // Processors started by commit_intent and not yet run, in order of their start.
  // `processors.back()` is the one of the latest commit.
  std::vector<std::function<void()>> processors;

  fs::path sessions() const { return dir.path() / "sessions"; }
  fs::path images() const { return dir.path() / "images"; }

  DeletionServices services() {
    DeletionServices s;
    s.clock = &clock;
    s.sleeper = &sleeper;
    s.file_ops = &ops;
    // Keeps the task for later and binds an empty stop token, which can never ask for a stop. The
    // test of stopped processors supplies its own spawn for that reason.
    s.spawn = [this](std::function<void(std::stop_token)> task) {
      processors.push_back([task = std::move(task)] { task({}); });
    };
    return s;
  }
  SessionDeleteController controller() { return {sessions(), images(), services()}; }

  // Makes the files of one session: the log, which is removed in the primary phase, and the
  // compaction, meta and image files of the secondary phase. `stem` is the stored form of the id,
  // so session "s.1" needs "s_1".
  void session_files(const std::string& stem) {
    tessaron::test::write_file(sessions() / (stem + ".jsonl"), "{}\n");
    tessaron::test::write_file(sessions() / (stem + ".compaction.json"), "{}");
    tessaron::test::write_file(sessions() / (stem + ".meta.json"), "{}");
    tessaron::test::write_file(images() / stem / "nested" / "a.png", "png");
  }
  // lstat does not follow links, so a link whose target is gone still counts as existing and a
  // link is told apart from what it points to.
  static bool exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  // Reads through a new controller, so it sees what is on disk. If the tombstone is missing, the
  // failure is recorded and an empty one returned, so that the test can go on.
  SessionDeleteTombstone load(const std::string& id) {
    auto t = controller().load_tombstone(id);
    EXPECT_TRUE(t.ok() && t->has_value());
    return t.ok() && t->has_value() ? **t : SessionDeleteTombstone{};
  }
  SessionDeleteStatus commit(std::vector<std::string> ids,
                             std::optional<std::string> linked = std::nullopt) {
    SessionDeleteIntentInput input;
    input.session_ids = std::move(ids);
    input.linked_session_id = std::move(linked);
    auto status = controller().commit_intent(input);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().text());
    return status.ok() ? *status : SessionDeleteStatus{};
  }
  // Puts a tombstone on disk as given, so a test can begin in a later state without going through
  // the earlier ones.
  void write(const SessionDeleteTombstone& t) { ASSERT_TRUE(controller().write_tombstone(t).ok()); }
  std::uint64_t now() const { return now_ms(clock); }
};

TEST_F(DeletionTest, AnIntentRunsThroughEveryPhaseAndIsCollectedAfterTheGracePeriod) {
  session_files("s_1");
  const SessionDeleteStatus status = commit({"s.1"});
  EXPECT_EQ(status.state, SessionDeleteState::kPending);
  EXPECT_EQ(status.retry_count, 0u);
  // The commit only recorded the intent and queued one processor; the log is still there until
  // that processor runs.
  ASSERT_EQ(processors.size(), 1u);
  EXPECT_TRUE(exists(sessions() / "s_1.jsonl"));
  processors[0]();
  for (const char* gone : {"s_1.jsonl", "s_1.compaction.json", "s_1.meta.json"}) {
    EXPECT_FALSE(exists(sessions() / gone)) << gone;
  }
  EXPECT_FALSE(exists(images() / "s_1"));
  // Only the session's own folder goes, not the images root above it.
  EXPECT_TRUE(exists(images()));
  SessionDeleteTombstone purged = load(status.tombstone_id);
  EXPECT_EQ(purged.state, SessionDeleteState::kPurged);
  EXPECT_EQ(purged.purged_at, now());

  auto listed = controller().list_states(std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  // The grace period is 60,000 ms and its end is exclusive: at 59,999 ms the tombstone is listed,
  // at exactly 60,000 ms it is not.
  clock.advance(59'999ms);
  EXPECT_EQ(controller().list_states(std::nullopt)->size(), 1u);
  clock.advance(1ms);
  // Past the grace period: no longer listed, and the pass of that listing
  // removed the file.
  EXPECT_TRUE(controller().list_states(std::nullopt)->empty());
  EXPECT_FALSE(exists(controller().tombstone_path(status.tombstone_id)));
}

// Follows a log that cannot be removed through its three attempts. The first failure sets a retry
// after 5 s, the second one after 10 s, and the third ends in cleanup_failed with no further retry
// time.
TEST_F(DeletionTest, FailedRemovalsRetryAfterFiveAndTenSecondsThenStop) {
  session_files("s");
  ops.failing = {"s.jsonl"};
  const std::string id = commit({"s"}).tombstone_id;
  auto c = controller();
  auto outcome = c.advance_tombstone_by_id(id, HeldLock::kPass, {});
  ASSERT_TRUE(outcome.ok());
  const std::uint64_t first = now();
  EXPECT_EQ(*outcome, (AdvanceOutcome{AdvanceKind::kRetryAt, first + 5000}));
  SessionDeleteTombstone t = load(id);
  EXPECT_EQ(t.state, SessionDeleteState::kPending);
  EXPECT_EQ(t.retry_count, 1u);
  EXPECT_EQ(t.last_error, "IO error: Permission denied");
  // Not before its time.
  clock.advance(4999ms);
  // An advance that comes too early tries nothing: it answers the same due time, and the count
  // stays at 1, as the 2 after the next attempt shows.
  EXPECT_EQ(*c.advance_tombstone_by_id(id, HeldLock::kPass, {}),
            (AdvanceOutcome{AdvanceKind::kRetryAt, first + 5000}));
  clock.advance(1ms);
  EXPECT_EQ(*c.advance_tombstone_by_id(id, HeldLock::kPass, {}),
            (AdvanceOutcome{AdvanceKind::kRetryAt, now() + 10000}));
  EXPECT_EQ(load(id).retry_count, 2u);
  clock.advance(10s);
  // The third failure answers kNoAction, not another kRetryAt, which tells a processor that it
  // need not wait.
  EXPECT_EQ(c.advance_tombstone_by_id(id, HeldLock::kPass, {})->kind, AdvanceKind::kNoAction);
  t = load(id);
  EXPECT_EQ(t.state, SessionDeleteState::kCleanupFailed);
  EXPECT_EQ(t.retry_count, 3u);
  EXPECT_EQ(t.next_retry_at, std::nullopt);
  EXPECT_EQ(t.last_error, "IO error: Permission denied");
  // Terminal: nothing happens on its own, and the session stays hidden.
  clock.advance(1h);
  EXPECT_EQ(c.advance_tombstone_by_id(id, HeldLock::kPass, {})->kind, AdvanceKind::kNoAction);
  auto store_seam = StoreDeletion(controller());
  // A failed cleanup must keep blocking the id, or a session made anew would mix with the files
  // that could not be removed.
  auto refused = store_seam.ensure_session_not_deleted("s");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Session 's' is pending deletion");
}

TEST_F(DeletionTest, TheProcessorSleepsOutItsRetriesOnTheInjectedSleeper) {
  session_files("s");
  // The meta file belongs to the secondary phase, so the log must be gone although the deletion as
  // a whole fails.
  ops.failing = {"s.meta.json"};
  const std::string id = commit({"s"}).tombstone_id;
  processors[0]();
  // Two sleeps for three attempts: the third failure is final, so the processor ends without
  // waiting again.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<base::Duration>{5s, 10s}));
  EXPECT_EQ(load(id).state, SessionDeleteState::kCleanupFailed);
  // The primary phase went through before the secondary one failed.
  EXPECT_FALSE(exists(sessions() / "s.jsonl"));
}

// The failure count is not reset when the phase changes. One failure on the log and one on the
// meta file make 2, so the next wait is 10 s, and a third failure in the secondary phase ends the
// deletion.
TEST_F(DeletionTest, FailuresAddUpOverBothPhases) {
  session_files("s");
  ops.failing = {"s.jsonl"};
  const std::string id = commit({"s"}).tombstone_id;
  auto c = controller();
  ASSERT_EQ(c.advance_tombstone_by_id(id, HeldLock::kPass, {})->kind, AdvanceKind::kRetryAt);
  // The log can now be removed, so this advance passes the primary phase and fails in the next
  // one.
  ops.failing = {"s.meta.json"};
  clock.advance(5s);
  ASSERT_EQ(c.advance_tombstone_by_id(id, HeldLock::kPass, {})->kind, AdvanceKind::kRetryAt);
  EXPECT_EQ(load(id).state, SessionDeleteState::kSecondaryPending);
  EXPECT_EQ(load(id).retry_count, 2u);
  clock.advance(10s);
  EXPECT_EQ(c.advance_tombstone_by_id(id, HeldLock::kPass, {})->kind, AdvanceKind::kNoAction);
  EXPECT_EQ(load(id).state, SessionDeleteState::kCleanupFailed);
}

TEST_F(DeletionTest, ANewIntentRevivesAFailedTombstoneAndAnswersOthersUnchanged) {
  // `log_left` decides the phase to resume in: with a log still on disk the tombstone goes back to
  // pending, without one it goes straight to secondary_pending.
  struct Case {
    const char* label;
    bool log_left;
    SessionDeleteState revived;
  };
  for (const Case& c :
       {Case{"log still there", true, SessionDeleteState::kPending},
        Case{"only secondary files left", false, SessionDeleteState::kSecondaryPending}}) {
    SessionDeleteTombstone failed;
    failed.tombstone_id = std::string("failed-") + (c.log_left ? "1" : "2");
    failed.session_ids = {"x", "y"};
    failed.state = SessionDeleteState::kCleanupFailed;
    failed.requested_at = 7;
    failed.retry_count = 3;
    failed.last_error = "IO error: boom";
    write(failed);
    if (c.log_left) tessaron::test::write_file(sessions() / "y.jsonl", "");
    // Only "y" is held by the failed tombstone, and that one match revives it. "q" is not added,
    // as the unchanged list of "x" and "y" shows.
    const SessionDeleteStatus status = commit({"q", "y"});
    EXPECT_EQ(status.tombstone_id, failed.tombstone_id) << c.label;
    EXPECT_EQ(status.state, c.revived) << c.label;
    EXPECT_EQ(status.retry_count, 0u) << c.label;
    EXPECT_EQ(status.last_error, std::nullopt) << c.label;
    // Reviving clears the retries and the error but keeps the time of the first request.
    EXPECT_EQ(status.requested_at, 7u) << c.label;
    EXPECT_EQ(status.session_ids, (std::vector<std::string>{"x", "y"})) << c.label;
    // Removed so that the next case does not find this tombstone through the same "y".
    fs::remove(controller().tombstone_path(failed.tombstone_id));
    fs::remove(sessions() / "y.jsonl");
  }
  // A live tombstone answers a second intent unchanged; its other ids are
  // dropped and nothing is written.
  const SessionDeleteStatus first = commit({"a"});
  const int renames = ops.renames;
  const SessionDeleteStatus second = commit({"b", "a"}, "c");
  EXPECT_EQ(second, first);
  EXPECT_EQ(ops.renames, renames);
  // The loop removed its two tombstones, so this is the one for "a"; the second intent did not add
  // another.
  EXPECT_EQ(controller().read_tombstones()->size(), 1u);
  // A second processor is started; it finds the claim free and does the work.
  EXPECT_EQ(processors.size(), 4u);
}

// Ids are trimmed, and blank or repeated ones are dropped with the first kept. The linked id joins
// the list in trimmed form, while `linked_session_id` keeps the spaces it came with.
TEST_F(DeletionTest, IntentIdsAreNormalisedWithTheLinkedSessionLast) {
  const SessionDeleteStatus status = commit({"a", " a ", "\t", "b"}, " c ");
  EXPECT_EQ(status.session_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(status.linked_session_id, " c ");
  SessionDeleteIntentInput blank;
  blank.session_ids = {" ", "\u3000"};
  auto refused = controller().commit_intent(blank);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "invalid delete intent: missing session_ids");
}

TEST_F(DeletionTest, PurgedTombstonesAnswerWithinGraceAndAreGoneAfterIt) {
  SessionDeleteTombstone purged;
  purged.tombstone_id = "old";
  purged.session_ids = {"s"};
  purged.state = SessionDeleteState::kPurged;
  purged.purged_at = now();
  write(purged);
  tessaron::test::write_file(sessions() / "s.jsonl", "{}\n");
  // Within the grace period the old status answers and nothing is removed.
  EXPECT_EQ(commit({"s"}).tombstone_id, "old");
  EXPECT_TRUE(exists(sessions() / "s.jsonl"));
  // Past it, the session made again since is deleted under a new intent.
  clock.advance(60s);
  // Exactly 60 s after the purge the old tombstone no longer answers. Otherwise the session made
  // again could not be deleted.
  const SessionDeleteStatus fresh = commit({"s"});
  EXPECT_NE(fresh.tombstone_id, "old");
  EXPECT_EQ(fresh.state, SessionDeleteState::kPending);
}

TEST_F(DeletionTest, APassOverSettledTombstonesWritesNothing) {
  SessionDeleteTombstone purged;
  purged.tombstone_id = "p";
  purged.session_ids = {"a"};
  purged.state = SessionDeleteState::kPurged;
  purged.purged_at = now();
  write(purged);
  // A copy for the same session "a", changed to the other settled state. `purged_at` is cleared
  // because this one was never purged.
  SessionDeleteTombstone failed = purged;
  failed.tombstone_id = "f";
  failed.state = SessionDeleteState::kCleanupFailed;
  failed.purged_at.reset();
  write(failed);
  // Taken after the setup, whose own writes also pass through `ops`.
  const int creates = ops.creates;
  const int renames = ops.renames;
  ASSERT_TRUE(controller().reconcile_all().ok());
  auto hidden = StoreDeletion(controller()).hidden_session_ids();
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(*hidden, (std::set<std::string>{"a"}));
  EXPECT_EQ(ops.creates, creates);
  EXPECT_EQ(ops.renames, renames);
}

// A stopped pass leaves the tombstones it has not reached as they were, and
// the one it was advancing whole.
TEST_F(DeletionTest, AStoppedPassEndsBeforeTheNextTombstone) {
  // The three points at which the stop arrives. Each case expects a number of purged tombstones
  // out of two: 2, 0 and 1.
  enum class Stop { kNever, kBeforeThePass, kDuringTheFirstAdvance };
  const struct {
    const char* name;
    Stop stop;
    int purged;
  } cases[] = {
      {"never", Stop::kNever, 2},
      {"before the pass", Stop::kBeforeThePass, 0},
      {"during the first advance", Stop::kDuringTheFirstAdvance, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / c.name;
    // A separate root for each case, so a pass meets only the two tombstones of its own case.
    const SessionDeleteController pass(root / "sessions", root / "images", services());
    std::vector<std::string> ids;
    for (const std::string session : {"a", "b"}) {
      tessaron::test::write_file(root / "sessions" / (session + ".jsonl"), "{}\n");
      SessionDeleteIntentInput input;
      input.session_ids = {session};
      // The processor queued by this commit is never run, so whatever is purged below was purged
      // by reconcile_all.
      auto status = pass.commit_intent(input);
      ASSERT_TRUE(status.ok());
      ids.push_back(status->tombstone_id);
    }
    std::stop_source stop;
    if (c.stop == Stop::kBeforeThePass) stop.request_stop();
    // The first rename of the pass is a tombstone write within the first advance. The stop is thus
    // requested in the middle of that advance, which must still finish.
    if (c.stop == Stop::kDuringTheFirstAdvance) ops.on_rename = [&stop] { stop.request_stop(); };
    ASSERT_TRUE(pass.reconcile_all(stop.get_token()).ok());
    // The hook refers to `stop`, which ends with this round, and the commits of the next case
    // rename files too.
    ops.on_rename = nullptr;
    int purged = 0;
    for (const std::string& id : ids) {
      auto tombstone = pass.load_tombstone(id);
      ASSERT_TRUE(tombstone.ok() && tombstone->has_value());
      const SessionDeleteState state = (*tombstone)->state;
      EXPECT_TRUE(state == SessionDeleteState::kPurged || state == SessionDeleteState::kPending)
          << delete_state_text(state);
      // Only the number is compared, because the test does not depend on which of the two
      // tombstones the pass reaches first.
      purged += state == SessionDeleteState::kPurged ? 1 : 0;
    }
    EXPECT_EQ(purged, c.purged);
  }
}

// While a claim on a tombstone id is held, an advance answers kBusy and leaves the tombstone as it
// was. The inner block gives the claim back at its end, so the same advance then completes.
TEST_F(DeletionTest, OneAdvanceAtATimePerId) {
  const std::string id = commit({"s"}).tombstone_id;
  {
    auto claim = ProcessingGuard::acquire(id);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(*controller().advance_tombstone_by_id(id, HeldLock::kPass, {}),
              (AdvanceOutcome{AdvanceKind::kBusy, 0}));
    EXPECT_EQ(load(id).state, SessionDeleteState::kPending);
  }
  EXPECT_EQ(controller().advance_tombstone_by_id(id, HeldLock::kPass, {})->kind,
            AdvanceKind::kCompleted);
  EXPECT_EQ(controller().advance_tombstone_by_id("missing", HeldLock::kPass, {})->kind,
            AdvanceKind::kNotFound);
}

// Only regular files with a non-empty name before a lower-case ".json" are read. The junk files
// would fail the whole read if they were taken, and the link would show the same tombstone twice.
TEST_F(DeletionTest, ReadingTakesRegularJsonFilesOnlyAndFailsOnADamagedOne) {
  const std::string id = commit({"s"}).tombstone_id;
  const fs::path tombstones = controller().tombstones_dir();
  tessaron::test::write_file(tombstones / "x.json.tmp", "junk");
  tessaron::test::write_file(tombstones / "a.JSON", "junk");
  tessaron::test::write_file(tombstones / ".json", "junk");
  fs::create_directories(tombstones / "d.json");
  fs::create_symlink(tombstones / (id + ".json"), tombstones / "link.json");
  auto read = controller().read_tombstones();
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].tombstone_id, id);

  // Valid JSON without the required fields. Its text is two characters long, hence "column 2" in
  // the message.
  tessaron::test::write_file(tombstones / "empty.json", "{}");
  auto c = controller();
  StoreDeletion seam(c);
  const std::string expected =
      "Delete error: Serialize error: missing field `schema_version` at line 1 column 2";
  auto listed = seam.list_delete_states(std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), expected);
  auto hidden = seam.hidden_session_ids();
  ASSERT_FALSE(hidden.ok());
  // The check fails even for a session that has nothing to do with the damaged file: nobody can
  // tell which sessions that file names, so the write is refused.
  auto check = seam.ensure_session_not_deleted("other");
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().text(), expected);
}

TEST_F(DeletionTest, ListingFiltersSortsAndRefusesIdsOfTheSameStoredForm) {
  auto tombstone = [&](const char* id, std::vector<std::string> sessions, std::uint64_t at) {
    SessionDeleteTombstone t;
    t.tombstone_id = id;
    t.session_ids = std::move(sessions);
    // A settled state, so the passes made by the listings below neither advance nor collect these
    // tombstones.
    t.state = SessionDeleteState::kCleanupFailed;
    t.requested_at = at;
    write(t);
  };
  tombstone("t1", {"a"}, 1);
  tombstone("t2", {"b"}, 3);
  tombstone("t3", {"a", "c"}, 2);
  auto c = controller();
  auto ids = [](const std::vector<SessionDeleteStatus>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.tombstone_id);
    return out;
  };
  // Newest request first: t2 was asked for at 3, t3 at 2 and t1 at 1.
  EXPECT_EQ(ids(*c.list_states(std::nullopt)), (std::vector<std::string>{"t2", "t3", "t1"}));
  // The filter trims its ids and takes a tombstone that holds the id among others, so " a" finds
  // both t3 and t1.
  EXPECT_EQ(ids(*c.list_states(std::vector<std::string>{" a"})),
            (std::vector<std::string>{"t3", "t1"}));
  // A filter with only blank ids lists nothing; it does not turn into no filter.
  EXPECT_TRUE(c.list_states(std::vector<std::string>{" "})->empty());
  StoreDeletion seam(c);
  EXPECT_FALSE(seam.ensure_session_not_deleted("a").ok());
  // Unlike the listing filter, this check does not trim: " a" is taken as a different session from
  // "a".
  EXPECT_TRUE(seam.ensure_session_not_deleted(" a").ok());
  EXPECT_TRUE(seam.ensure_session_not_deleted("z").ok());
  // "x.y", "x_y" and "x/y" write one record file: an intent for one holds
  // them all, or a write under another spelling would land in the files
  // being removed.
  tombstone("t4", {"x.y"}, 4);
  for (const char* spelling : {"x.y", "x_y", "x/y"}) {
    auto refused = seam.ensure_session_not_deleted(spelling);
    ASSERT_FALSE(refused.ok()) << spelling;
    EXPECT_EQ(refused.error().text(),
              "Session '" + std::string(spelling) + "' is pending deletion");
  }
  EXPECT_TRUE(seam.ensure_session_not_deleted("xy").ok());
  // "x_y" is hidden because "x.y" has the same stored form, and "a" by its own tombstones. "xy"
  // has a different stored form and stays listed.
  const std::vector<SessionMeta> listed = filter_hidden_metas(
      {{"x_y", "", "", 1}, {"xy", "", "", 1}, {"a", "", "", 1}}, *seam.hidden_session_ids());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session_id, "xy");
}

TEST_F(DeletionTest, ScratchRemovalStaysBelowItsRoot) {
  // The host's root for scratch folders, named as it likes.
  const fs::path scratch = dir.path() / "host-runs";
  tessaron::test::write_file(scratch / "a-b" / "f", "x");
  tessaron::test::write_file(scratch / "keep" / "f", "x");
  tessaron::test::write_file(dir.path() / "outside" / "f", "x");
  // A link inside a scratch tree is removed, its target kept.
  fs::create_directory_symlink(dir.path() / "outside", scratch / "a-b" / "link");
  SessionDeleteIntentInput input;
  // "a/b" becomes the folder "a-b". As folder names, ".." and "." would mean the parent of the
  // root and the root itself, so "outside" and "keep" below prove that neither was followed.
  input.session_ids = {"a/b", "..", "."};
  input.abandon_scratch = true;
  input.scratch_root = scratch.native();
  auto status = controller().commit_intent(input);
  ASSERT_TRUE(status.ok()) << status.error().text();
  processors[0]();
  EXPECT_EQ(load(status->tombstone_id).state, SessionDeleteState::kPurged);
  EXPECT_FALSE(exists(scratch / "a-b"));
  EXPECT_TRUE(exists(scratch / "keep" / "f"));
  EXPECT_TRUE(exists(dir.path() / "outside" / "f"));
  // The folder it removed is known from the tombstone, to every process,
  // as the scratch folder of the session it names (and of ids of the same
  // stored form): for the runs of that session that would make it again.
  StoreDeletion seam(controller());
  // The root is kept in canonical form, so the expected path is built from the canonical root even
  // where the temporary directory is itself reached through a link.
  const std::vector<fs::path> removed = {fs::canonical(scratch) / "a-b"};
  EXPECT_EQ(*seam.deleted_scratch_folders("a/b"), removed);
  EXPECT_EQ(*seam.deleted_scratch_folders("a_b"), removed);
  EXPECT_TRUE(seam.deleted_scratch_folders("keep")->empty());
  // The lookup takes session ids, not folder names: "a-b" names the removed folder, but its stored
  // form differs from that of "a/b".
  EXPECT_TRUE(seam.deleted_scratch_folders("a-b")->empty());

  // Spellings of the filesystem root. They are refused when the intent is made, so no tombstone
  // with such a root gets written.
  for (const char* unsafe : {"/", "//", "/./"}) {
    input.scratch_root = unsafe;
    auto refused = controller().commit_intent(input);
    ASSERT_FALSE(refused.ok()) << unsafe;
    EXPECT_EQ(refused.error().text(), "invalid delete intent: unsafe scratch_root");
  }
  // Without abandon_scratch the root is only kept, and made absolute.
  input.abandon_scratch = false;
  input.session_ids = {"rel"};
  input.scratch_root = "relative/dir";
  auto relative = controller().commit_intent(input);
  ASSERT_TRUE(relative.ok());
  const auto stored = load(relative->tombstone_id).scratch_root;
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(fs::path(*stored).is_absolute()) << *stored;
}

// The scratch root is judged when the intent is recorded; the removal, maybe
// a retry much later, must still act only on that directory.
TEST_F(DeletionTest, ScratchRemovalFollowsNoLinkPutOnTheRootsPathSinceTheIntent) {
  const fs::path home = dir.path() / "home";
  // The cloud cases measure against the scratch directory below HOME, so HOME is moved into the
  // temporary directory for the length of the test.
  const tessaron::test::ScopedEnv home_env("HOME", home.c_str());
  const fs::path cloud_scratch = home / ".tessaron" / "scratch";
  const fs::path base = dir.path() / "cases";
  const fs::path other = dir.path() / "other";
  // Moves the real directory aside instead of deleting it, then puts a link in its place, as
  // someone could do between the intent and a late retry.
  auto replace_by_link = [&](const fs::path& path, const fs::path& target) {
    fs::rename(path, path.native() + ".moved");
    fs::create_directory_symlink(target, path);
  };
  // One root, one change to the paths after the intent, and the result. An empty `error` means the
  // deletion must purge; otherwise the text must match the stored error exactly. A root that has
  // vanished counts as done, not as a failure.
  struct Case {
    const char* name;
    fs::path root;                 // the intent's scratch_root
    std::function<void()> change;  // between the intent and the removal
    bool confined;                 // the cloud profile's removal
    std::string error;             // empty: the scratch directory goes
  };
  const Case cases[] = {
      {"unchanged", base / "plain" / "sub", [] {}, false, ""},
      {"the root replaced by a link", base / "root" / "sub",
       [&] { replace_by_link(base / "root" / "sub", other / "root"); }, false,
       "IO error: scratch root " + (base / "root" / "sub").native() + " is reached through " +
           (base / "root" / "sub").native() + ", which is not a directory"},
      {"a directory above the root replaced by a link", base / "above" / "sub",
       [&] { replace_by_link(base / "above", other / "above"); }, false,
       "IO error: scratch root " + (base / "above" / "sub").native() + " is reached through " +
           (base / "above").native() + ", which is not a directory"},
      {"the root removed", base / "gone" / "sub", [&] { fs::remove_all(base / "gone"); }, false,
       ""},
      {"cloud: inside the default scratch root", cloud_scratch / "sub", [] {}, true, ""},
      {"cloud: outside it", base / "outside" / "sub", [] {}, true,
       "IO error: scratch root lies outside the scratch directory: " +
           (base / "outside" / "sub").native()},
      {"cloud: inside, then a link out of it", cloud_scratch / "moved",
       [&] { replace_by_link(cloud_scratch / "moved", other / "moved"); }, true,
       "IO error: scratch root lies outside the scratch directory: " +
           (cloud_scratch / "moved").native()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "s" + std::to_string(++n);
    tessaron::test::write_file(c.root / session / "scratch.txt", "runtime's");
    // Where a link put in later would lead the removal.
    for (const char* to : {"root", "above", "moved"}) {
      // Decoys for both ways a link can lead astray: the first is reached when the root itself is
      // the link, the second, with "sub", when a directory above the root is.
      tessaron::test::write_file(other / to / session / "source.txt", "user's");
      tessaron::test::write_file(other / to / "sub" / session / "source.txt", "user's");
    }
    SessionDeleteIntentInput input;
    input.session_ids = {session};
    input.abandon_scratch = true;
    input.scratch_root = c.root.native();
    DeletionServices confined = services();
    // Confinement is a setting of the controller that removes, not of the intent, so the commit
    // succeeds even for a root outside and the refusal appears only as a cleanup error.
    confined.confine_scratch_to_default_root = c.confined;
    const SessionDeleteController deleting(sessions(), images(), confined);
    auto status = deleting.commit_intent(input);
    ASSERT_TRUE(status.ok()) << status.error().text();
    c.change();
    // Runs after the change, so the root that was fine at the commit has to be judged again here.
    processors.back()();
    const SessionDeleteTombstone tombstone = load(status->tombstone_id);
    if (c.error.empty()) {
      EXPECT_EQ(tombstone.state, SessionDeleteState::kPurged);
      EXPECT_FALSE(exists(c.root / session));
    } else {
      // A refused root is treated like other failed removals: the processor waits out its retries
      // on the fake sleeper and then gives up.
      EXPECT_EQ(tombstone.state, SessionDeleteState::kCleanupFailed);
      EXPECT_EQ(tombstone.last_error.value_or(""), c.error);
    }
    for (const char* to : {"root", "above", "moved"}) {
      EXPECT_EQ(tessaron::test::read_file(other / to / session / "source.txt"), "user's");
      EXPECT_EQ(tessaron::test::read_file(other / to / "sub" / session / "source.txt"), "user's");
    }
  }
}

// Tombstones written before roots were stored canonical, or copied from a
// legacy store, may hold a root that a pass would resolve in its own way.
TEST_F(DeletionTest, AStoredScratchRootThatIsNotAbsoluteAndCanonicalRemovesNothing) {
  const fs::path scratch = dir.path() / "scratch";
  const fs::path other = dir.path() / "other";
  // `root` is written into the tombstone as it stands, without the checks and the conversion that
  // commit_intent would apply.
  struct Case {
    const char* name;
    std::string root;
    std::string error;
  };
  const Case cases[] = {
      {"relative", ".", "IO error: scratch root is not absolute: ."},
      {"relative below", "projects", "IO error: scratch root is not absolute: projects"},
      {"with ..", (scratch / ".." / "other").native(),
       "IO error: scratch root is not canonical: " + (scratch / ".." / "other").native()},
  };
  // The comma expression writes the file first, which creates `other`, and only then passes
  // `other` as the new working directory. From there "." and "projects" would lead to real folders
  // named "p".
  const tessaron::test::ScopedCwd elsewhere(
      (tessaron::test::write_file(other / "projects" / "p" / "keep.txt", "user's"), other));
  tessaron::test::write_file(other / "p" / "keep.txt", "user's");
  fs::create_directories(scratch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDeleteTombstone t;
    t.tombstone_id = std::string("t-") + c.name;
    // The id becomes a file name, so the spaces of the case name are replaced.
    std::replace(t.tombstone_id.begin(), t.tombstone_id.end(), ' ', '-');
    t.session_ids = {"p"};
    // Starts in the secondary phase, so the advance reaches the scratch removal without a log to
    // remove first.
    t.state = SessionDeleteState::kSecondaryPending;
    t.abandon_scratch = true;
    t.scratch_root = c.root;
    write(t);
    auto outcome = controller().advance_tombstone_by_id(t.tombstone_id, HeldLock::kPass, {});
    ASSERT_TRUE(outcome.ok());
    // The refusal is recorded as a failed attempt with a retry time, and both "p" folders must be
    // untouched.
    EXPECT_EQ(outcome->kind, AdvanceKind::kRetryAt);
    EXPECT_EQ(load(t.tombstone_id).last_error.value_or(""), c.error);
    EXPECT_EQ(tessaron::test::read_file(other / "p" / "keep.txt"), "user's");
    EXPECT_EQ(tessaron::test::read_file(other / "projects" / "p" / "keep.txt"), "user's");
  }
}

// The image directory of a session goes only when it is a real directory
// below an images root that is not "/", the home directory or above it.
TEST_F(DeletionTest, ImageDirectoriesGoOnlyWhenRealAndBelowASafeRoot) {
  const fs::path home = dir.path() / "home";
  const tessaron::test::ScopedEnv home_env("HOME", home.c_str());
  tessaron::test::write_file(home / "Documents" / "keep.txt", "x");
  tessaron::test::write_file(dir.path() / "outside" / "keep.txt", "x");
  tessaron::test::write_file(images() / "plain", "not a directory");
  fs::create_directories(images());
  fs::create_directory_symlink(dir.path() / "outside", images() / "linked");
  // The home directory under another name, to show that a root is compared after links are
  // resolved.
  fs::create_directory_symlink(home, dir.path() / "home_link");
  tessaron::test::write_file(images() / "ours" / "a.png", "png");

  // Below the usual root: the real directory goes, a link and a file stay.
  SessionDeleteIntentInput input;
  // One id for each kind of entry below the images root: a real directory, a link to a directory
  // and a plain file.
  input.session_ids = {"ours", "linked", "plain"};
  ASSERT_TRUE(controller().commit_intent(input).ok());
  processors.back()();
  EXPECT_FALSE(exists(images() / "ours"));
  EXPECT_TRUE(fs::is_symlink(images() / "linked"));
  EXPECT_TRUE(exists(dir.path() / "outside" / "keep.txt"));
  EXPECT_EQ(tessaron::test::read_file(images() / "plain"), "not a directory");

  // Each case pairs an images root with a session id so that root and id together name something
  // of the user's. For the ancestor case, the temporary directory with session "home" is the home
  // directory itself.
  struct Case {
    const char* name;
    fs::path root;
    const char* session;
    fs::path kept;
  } cases[] = {
      {"the home directory", home, "Documents", home / "Documents" / "keep.txt"},
      {"the home directory through a link", dir.path() / "home_link", "Documents",
       home / "Documents" / "keep.txt"},
      {"an ancestor of the home directory", dir.path(), "home", home / "Documents" / "keep.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Its own sessions directory for each case, so the tombstones do not meet.
    SessionDeleteController unsafe(dir.path() / "stores" / c.name, c.root, services());
    input.session_ids = {c.session};
    auto status = unsafe.commit_intent(input);
    ASSERT_TRUE(status.ok()) << status.error().text();
    processors.back()();
    auto tombstone = unsafe.load_tombstone(status->tombstone_id);
    ASSERT_TRUE(tombstone.ok() && tombstone->has_value());
    // An image folder under a refused root is passed over and the deletion still ends as purged. A
    // refused scratch root, in contrast, is an error.
    EXPECT_EQ((*tombstone)->state, SessionDeleteState::kPurged);
    EXPECT_TRUE(exists(c.kept));
  }
}

TEST_F(DeletionTest, UnsafeRemovalRoots) {
  const fs::path home = dir.path() / "home";
  const tessaron::test::ScopedEnv home_env("HOME", home.c_str());
  fs::create_directories(home / "work");
  fs::create_directory_symlink(home, dir.path() / "home_link");
  // A link to itself can never be resolved, and a root that cannot be resolved counts as unsafe.
  fs::create_directory_symlink("loop", dir.path() / "loop");
  // True means unsafe. Spellings that lead to the home directory, such as a trailing slash or
  // "work/..", are unsafe like the home itself. A root that does not exist yet, such as
  // "elsewhere", is still allowed.
  const std::pair<fs::path, bool> roots[] = {
      {"", true},
      {"/", true},
      {"//", true},
      {"/./", true},
      {home, true},
      {home.native() + "/", true},
      {home / "work" / "..", true},
      {dir.path() / "home_link", true},
      {dir.path(), true},
      {dir.path() / "loop", true},
      {home / "work", false},
      {home / ".tessaron" / "images", false},
      {dir.path() / "elsewhere", false},
  };
  for (const auto& [root, unsafe] : roots) {
    EXPECT_EQ(is_unsafe_removal_root(root), unsafe) << root;
  }
  // A scratch root above the home directory is refused like the home itself.
  SessionDeleteIntentInput input;
  // Below this root, session "home" would name the home directory, so the removal would take all
  // of it.
  input.session_ids = {"home"};
  input.abandon_scratch = true;
  input.scratch_root = dir.path().native();
  auto refused = controller().commit_intent(input);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "invalid delete intent: unsafe scratch_root");
}

TEST_F(DeletionTest, UnsafeIdsNeverNameFiles) {
  SessionDeleteTombstone t;
  // An id with path separators would place the file outside the tombstone directory. Writing it is
  // an error, while advancing such an id just finds nothing.
  t.tombstone_id = "../../escape";
  t.session_ids = {"s"};
  auto written = controller().write_tombstone(t);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "IO error: invalid tombstone id");
  EXPECT_EQ(controller().advance_tombstone_by_id("../x", HeldLock::kPass, {})->kind,
            AdvanceKind::kNotFound);
  EXPECT_EQ(controller().advance_tombstone_by_id("", HeldLock::kPass, {})->kind,
            AdvanceKind::kNotFound);
  // A session whose id has an empty stem never takes the images root along.
  tessaron::test::write_file(images() / "other" / "a.png", "x");
  SessionDeleteTombstone empty_stem;
  empty_stem.tombstone_id = "e";
  // Joined to the images root, an empty stem gives the root again, so removing "the session's
  // folder" would remove the images of all sessions.
  empty_stem.session_ids = {""};
  empty_stem.state = SessionDeleteState::kSecondaryPending;
  write(empty_stem);
  EXPECT_EQ(controller().advance_tombstone_by_id("e", HeldLock::kPass, {})->kind,
            AdvanceKind::kCompleted);
  EXPECT_TRUE(exists(images() / "other" / "a.png"));
}

// A deletion records the images root it was asked with, and whoever
// advances it (a store opened over the same sessions with another images
// root, as a listing without `images_dir` is) removes the image folders
// below that root and nowhere else. A tombstone written before roots were
// kept is advanced with the advancing store's, as before.
TEST_F(DeletionTest, WhoeverAdvancesADeletionRemovesTheImagesOfTheRootItWasAskedWith) {
  const fs::path other = dir.path() / "other-images";
  struct Row {
    const char* name;
    bool recorded;
    // Which image folder of "s" is removed.
    bool asked_root_removed;
    bool other_root_removed;
  };
  const Row rows[] = {
      {"a deletion that recorded its root", true, true, false},
      {"a tombstone without a root", false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the sessions, both image roots and the tombstones of the row before.
    fs::remove_all(dir.path());
    processors.clear();
    session_files("s");
    tessaron::test::write_file(other / "s" / "a.png", "png");
    std::string id;
    if (row.recorded) {
      id = commit({"s"}).tombstone_id;
      // The root is stored canonical, so a later process resolves it to the same directory
      // whatever path it was asked with.
      EXPECT_EQ(load(id).images_root, fs::canonical(images()).native());
    } else {
      // Written by hand, without `images_root`, so the advancing store has to use its own.
      SessionDeleteTombstone t;
      t.tombstone_id = id = "old";
      t.session_ids = {"s"};
      t.requested_at = now();
      write(t);
    }
    // Not by its own processor: by a listing of a store with another root.
    const SessionDeleteController elsewhere(sessions(), other, services());
    auto listed = elsewhere.list_states(std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().state, SessionDeleteState::kPurged);
    EXPECT_EQ(!exists(images() / "s"), row.asked_root_removed);
    EXPECT_EQ(!exists(other / "s"), row.other_root_removed);
    EXPECT_FALSE(exists(sessions() / "s.jsonl"));
  }
}

// What a writer of a tombstone killed before its rename left is removed by
// a later pass once it has stood for the grace period; a temporary of a
// writer that may still be at work, and other names, stay.
TEST_F(DeletionTest, APassRemovesTheTemporariesAKilledWriterLeft) {
  const fs::path tombstones = sessions() / ".delete-tombstones";
  const std::string uuid = "0123abcd-0123-4abc-8def-0123456789ab";
  // The form of a temporary name: an id, ".tmp.", a number and a uuid. "notes.tmp" lacks the last
  // two parts and stays however old it is.
  const fs::path old_one = tombstones / ("t1.tmp.4242." + uuid);
  const fs::path fresh = tombstones / ("t2.tmp.4243." + uuid);
  const fs::path other = tombstones / "notes.tmp";
  // Writes a cut-off tombstone and sets its file times relative to the fake clock. The times the
  // system gives a new file follow the real clock, which the pass does not use here.
  const auto stand_since = [&](const fs::path& path, std::chrono::seconds ago) {
    tessaron::test::write_file(path, R"({"schema_version":1)");
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (clock.system_now() - ago).time_since_epoch())
                        .count();
    // Splits the nanoseconds into whole seconds and the rest, once for the access time and once
    // for the modification time.
    const timespec times[2] = {{at / 1'000'000'000, at % 1'000'000'000},
                               {at / 1'000'000'000, at % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  stand_since(old_one, 61s);
  stand_since(fresh, 1s);
  stand_since(other, 600s);
  auto listed = controller().list_states(std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_FALSE(exists(old_one));
  EXPECT_TRUE(exists(fresh));
  EXPECT_TRUE(exists(other));
  // The fresh temporary was 1 s old, so it has now stood for 61 s and is past the grace period as
  // well.
  clock.advance(60s);
  ASSERT_TRUE(controller().list_states(std::nullopt).ok());
  EXPECT_FALSE(exists(fresh));
  EXPECT_TRUE(exists(other));
}

// A processor asked to stop (a one-shot command ending) still makes its
// first advance, and then ends instead of sleeping out a retry.
TEST_F(DeletionTest, AProcessorAskedToStopEndsAfterItsFirstAdvance) {
  // `retries` tells the rows apart: a finished deletion has none, a failed first attempt leaves
  // the tombstone pending with 1, to be taken up by a later pass.
  struct Row {
    const char* name;
    bool removal_fails;
    SessionDeleteState state;
    std::uint32_t retries;
  };
  const Row rows[] = {
      {"an advance that ends the deletion", false, SessionDeleteState::kPurged, 0},
      {"an advance that must be retried", true, SessionDeleteState::kPending, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path());
    session_files("s");
    {
      std::lock_guard lock(ops.mu);
      ops.failing.clear();
      if (row.removal_fails) ops.failing.insert("s.jsonl");
    }
    // Keeps the tasks with their stop token parameter open, since the fixture's own list has an
    // empty token already bound.
    std::vector<std::function<void(std::stop_token)>> tasks;
    DeletionServices d = services();
    d.spawn = [&](std::function<void(std::stop_token)> task) { tasks.push_back(std::move(task)); };
    const SessionDeleteController stopping(sessions(), images(), d);
    SessionDeleteIntentInput input;
    input.session_ids = {"s"};
    auto status = stopping.commit_intent(input);
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(tasks.size(), 1u);
    // The sleeper is shared by both rows, so the number of sleeps is compared with the one before
    // the run instead of with zero.
    const std::size_t slept = sleeper.sleeps().size();
    std::stop_source stop;
    // Requested before the task starts, so the removal that follows shows that the first advance
    // is made regardless.
    stop.request_stop();
    tasks[0](stop.get_token());
    EXPECT_EQ(sleeper.sleeps().size(), slept);
    const SessionDeleteTombstone t = load(status->tombstone_id);
    EXPECT_EQ(t.state, row.state);
    EXPECT_EQ(t.retry_count, row.retries);
  }
}

TEST(DeletionHelpers, RetryDelaysAndScratchNames) {
  // The delay starts at 5,000 ms and doubles with each failure up to 60,000 ms: the fifth would be
  // 80,000 and is cut to the limit. A count of 0 is treated like 1, and the largest count checks
  // that the doubling does not overflow.
  const std::pair<std::uint32_t, std::uint64_t> delays[] = {
      {0, 5000}, {1, 5000}, {2, 10000}, {3, 20000}, {4, 40000}, {5, 60000}, {UINT32_MAX, 60000}};
  for (const auto& [n, ms] : delays) EXPECT_EQ(next_retry_delay_ms(n), ms) << n;
  EXPECT_EQ(sanitize_scratch_session_id("a/b"), "a-b");
  // Dot and underscore are kept, while the space and "é" each become one hyphen. "é" takes two
  // bytes in UTF-8, so the replacement goes by character, not by byte.
  EXPECT_EQ(sanitize_scratch_session_id("x.y_z é"), "x.y_z--");
}

}  // namespace deletion_test
}  // namespace tessaron::session
