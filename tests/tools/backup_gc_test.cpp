// Clean-up of idle checkpoint sessions and the loop that runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup_fixture.h"
#include "base/atomic_file.h"
#include "base/remove_tree.h"
#include "support/deep_tree.h"
#include "support/descriptor_limit.h"
#include "tools/backup/session_gc.h"

namespace tessaron::tools::backup {
namespace backup_gc_test {

namespace fs = std::filesystem;
using backup_test::set_mtime;
using backup_test::write_file;
using std::chrono::hours;
using Clock = std::chrono::system_clock;

// Builds checkpoint sessions of chosen ages below a temporary HOME, then checks which ones a
// clean-up pass deletes, what it logs and when the loop starts its passes. The fixture's time
// point, its fake clock and the ageing helper work from the same instant, so days pass without
// waiting. Files are written first and aged afterwards, because a write or a new entry gives its
// folder a fresh time. Log lines serve both as results to compare and, in the loop tests, as the
// hook through which a test acts in the middle of a run.
constexpr auto kDay = hours(24);

// Sets the time of everything below `dir`, however deep (each folder after
// what is in it, so that creating entries does not move a parent's time
// afterwards).
void age_tree(const fs::path& dir, Clock::time_point when) {
  class Aging : public base::TreeVisitor {
   public:
    // Splits the time into whole seconds and the rest: 1.5 s after the epoch is 1,500,000,000 ns,
    // giving 1 and 500,000,000. Both slots are filled because utimensat takes the access time
    // first and the modification time second.
    Aging(const fs::path& top, Clock::time_point when) : top_(top.native()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
      times_[0].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
      times_[0].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
      times_[1] = times_[0];
    }
    // Sets a link's own time instead of its target's; the dangling link in
    // NewestTimeBelowADirectory would otherwise give ENOENT. A failure goes back as the errno
    // value, which age_tree prints.
    int entry(int folder, const std::string& name, unsigned char /*type*/) override {
      return ::utimensat(folder, name.c_str(), times_, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    // The top folder arrives under the path text the walk was started with and is skipped, so
    // `dir` keeps its own time. A folder further down has a plain name without slashes and cannot
    // match that path.
    int left(int parent, const std::string& name) override {
      if (name == top_) return 0;
      return ::utimensat(parent, name.c_str(), times_, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }

   private:
    std::string top_;
    struct timespec times_[2];
  } aging(dir, when);
  auto aged = base::walk_tree_at(AT_FDCWD, dir.native(), aging);
  // A fatal assertion in a helper returns from the helper alone; the calling test is marked as
  // failed but runs on.
  ASSERT_TRUE(aged) << std::strerror(aged.error());
}

// Fails the `nth` removal of an entry (counted from 1) with EIO.
class FailsOnce : public base::FileOps {
 public:
  // The counter drops before the test for zero: with 3, two calls pass through, the third fails,
  // and later ones see negative values and pass again.
  explicit FailsOnce(int nth) : left_(nth) {}
  int unlinkat(int dir, const char* path, int flags) override {
    if (--left_ == 0) {
      errno = EIO;
      return -1;
    }
    return base::FileOps::unlinkat(dir, path, flags);
  }

 private:
  int left_;
};

// Adds a fixed "now" and a fake clock starting at it to the temporary HOME. Ages are measured back
// from `now_`, so a pass run before the clock is advanced sees exactly the age a test asked for.
class GcTest : public backup_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    now_ = Clock::now();
    clock_ = std::make_unique<base::FakeClock>(now_);
  }

  // A session with a turn holding a manifest and a copy, aged to `age`.
  fs::path session(const std::string& workspace, const std::string& id, Clock::duration age) {
    const fs::path dir = checkpoints() / workspace / id;
    write_file(dir / "turn-1" / "manifest.json", "{}");
    write_file(dir / "turn-1" / "originals" / "1.bak", "x");
    // Comes last because the writes above refresh the folder times. The session directory itself
    // keeps its present time, so an old session is recognised by what lies below it. A negative
    // age puts the times in the future.
    age_tree(dir, now_ - age);
    return dir;
  }

  Clock::time_point now_;
  std::unique_ptr<base::FakeClock> clock_;
  backup_test::LogCollector log_;
};

TEST_F(GcTest, NewestTimeBelowADirectory) {
  const fs::path dir = root_ / "d";
  // A directory that does not exist gives an empty optional, the same answer as an existing one
  // with nothing in it.
  EXPECT_FALSE(newest_mtime_in_dir(dir).has_value());
  fs::create_directories(dir);
  EXPECT_FALSE(newest_mtime_in_dir(dir).has_value());  // its own time does not count

  write_file(dir / "a" / "b" / "deep.txt", "x");
  write_file(dir / "top.txt", "x");
  fs::create_symlink(root_ / "elsewhere", dir / "link");
  age_tree(dir, now_ - hours(50));
  // Setting a file's times does not touch its folders, which stay at 50 hours. The 3-hour answer
  // therefore comes from the deepest file itself, while the top directory's newer time is ignored.
  set_mtime(dir / "a" / "b" / "deep.txt", now_ - hours(3));
  set_mtime(dir, now_);
  EXPECT_EQ(newest_mtime_in_dir(dir), now_ - hours(3));
  // A link's own time counts; its target is not followed.
  set_mtime(dir / "link", now_ - hours(1));
  EXPECT_EQ(newest_mtime_in_dir(dir), now_ - hours(1));
}

TEST_F(GcTest, RemovesOnlySessionsIdleForMoreThanSevenDays) {
  const fs::path old_alone = session("aaaaaaaaaaaaaaaa", "old", 8 * kDay);
  const fs::path old_shared = session("bbbbbbbbbbbbbbbb", "old", 8 * kDay);
  const fs::path recent = session("bbbbbbbbbbbbbbbb", "recent", 6 * kDay);
  // The limit is exclusive: exactly 7 days stays, one second more goes. This can be tested to the
  // second because the fake clock still stands at `now_` during the pass.
  const fs::path boundary = session("cccccccccccccccc", "exactly", 7 * kDay);
  const fs::path past =
      session("cccccccccccccccc", "just-over", 7 * kDay + std::chrono::seconds(1));
  // Times a day ahead of the clock give a negative idle time, which has to count as recent.
  const fs::path future = session("dddddddddddddddd", "future", -kDay);
  // With nothing below it, this session has no newest time to judge, so it stays although its own
  // time is 30 days back.
  const fs::path empty = checkpoints() / "eeeeeeeeeeeeeeee" / "empty";
  fs::create_directories(empty);
  set_mtime(empty, now_ - 30 * kDay);
  write_file(checkpoints() / "stray.txt", "x");
  // A plain file where a session directory would be. It is aged 30 days so that its kind, not a
  // recent time, is what keeps it.
  write_file(checkpoints() / "ffffffffffffffff" / "stray-file", "x");
  set_mtime(checkpoints() / "ffffffffffffffff" / "stray-file", now_ - 30 * kDay);

  auto removed = gc_old_sessions(kSessionMaxAge, *clock_);
  ASSERT_TRUE(removed) << removed.error().text;
  // The three are old_alone, old_shared and past. The workspace directory of old_shared remains
  // because `recent` still lives in it.
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(fs::exists(old_alone));
  EXPECT_FALSE(fs::exists(old_alone.parent_path()));  // left empty, removed too
  EXPECT_FALSE(fs::exists(old_shared));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(boundary));
  EXPECT_FALSE(fs::exists(past));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(checkpoints() / "stray.txt"));
  EXPECT_TRUE(fs::exists(checkpoints() / "ffffffffffffffff" / "stray-file"));

  std::vector<std::string> removed_paths;
  for (const base::log::Line& e : log_.events()) {
    ASSERT_EQ(e.message, "GC: removed old session");
    EXPECT_EQ(e.level, base::log::Level::Info);
    removed_paths.push_back(e.fields.at(0).value);
  }
  // Directory listings come in no fixed order, so both lists are sorted before they are compared.
  std::sort(removed_paths.begin(), removed_paths.end());
  std::vector<std::string> expected{old_alone.string(), old_shared.string(), past.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed_paths, expected);
}

TEST_F(GcTest, NothingToCleanWithoutHomeOrCheckpoints) {
  // Having nothing to clean is a success with count 0, not an error: first with no checkpoints
  // directory, then with HOME gone too (the fixture has already unset USERPROFILE).
  EXPECT_EQ(*gc_old_sessions(kSessionMaxAge, *clock_), 0u);
  ::unsetenv("HOME");
  EXPECT_EQ(*gc_old_sessions(kSessionMaxAge, *clock_), 0u);
}

TEST_F(GcTest, CheckpointsThatIsALinkIsNotFollowed) {
  // Old sessions behind the link stay where the link points.
  const fs::path target = root_ / "elsewhere";
  // Creates just the parent, because the last component has to be free for the link made below.
  fs::create_directories(checkpoints().parent_path());
  const fs::path old = target / "aaaaaaaaaaaaaaaa" / "old";
  write_file(old / "turn-1" / "manifest.json", "{}");
  // At 30 days the session is well past the limit, so following the link would delete it and the
  // checks below would notice.
  age_tree(target, now_ - 30 * kDay);
  fs::create_symlink(target, checkpoints());
  auto removed = gc_old_sessions(kSessionMaxAge, *clock_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text,
            "unsafe checkpoint directory " + checkpoints().string() + ": it is a symbolic link");
  EXPECT_TRUE(fs::exists(old / "turn-1" / "manifest.json"));
  // The refusal is handed to the caller and not logged here; in the loop, run_gc_loop reports such
  // an error as a failed scan.
  EXPECT_TRUE(log_.events().empty());
}

// A session judged old goes whole or stays judged old: a tree deeper than
// the descriptors goes at a hard limit of 64 in one pass; a removal that
// fails half way (its removals made the times of what is left new) leaves it
// under the judged-old name, and the next pass finishes it.
TEST_F(GcTest, ASessionJudgedOldGoesWhole) {
  const fs::path old = session("aaaaaaaaaaaaaaaa", "old", 8 * kDay);
  fs::create_directories(old / "moved-aside" / "1");
  const fs::path deepest = test::make_deep_folders(old / "moved-aside" / "1", 2000, 1);
  test::write_file_in(deepest, "f.md", "the user's edit");
  // session() had already aged the tree, but the folders and the file added since carry new times
  // and would make it look recent.
  age_tree(old, now_ - 8 * kDay);
  // Runs in a child because an unprivileged process cannot raise a hard limit again once lowered.
  // The exit status tells the failures apart: 10 for the limit, 11 for an error from the pass, 12
  // for a wrong count. The files are really deleted, so the parent can check the result.
  const int status =
      test::in_child_with_soft_limit(64, test::InheritedDescriptors::kStandardOnly, [&] {
        const struct rlimit limit { 64, 64 };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
        auto removed = gc_old_sessions(kSessionMaxAge, *clock_);
        if (!removed) return 11;
        return *removed == 1 ? 0 : 12;
      });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(old.parent_path()));

  const fs::path half = session("bbbbbbbbbbbbbbbb", "half", 8 * kDay);
  write_file(half / "turn-2" / "originals" / "2.bak", "x");
  write_file(half / "turn-2" / "manifest.json", "{}");
  age_tree(half, now_ - 8 * kDay);
  // Two removals succeed and the third fails. Those two already give the folders they emptied a
  // fresh time, which is the state the second pass has to cope with.
  FailsOnce fails(3);
  auto first = gc_old_sessions(kSessionMaxAge, *clock_, fails);
  ASSERT_TRUE(first) << first.error().text;
  // One session that cannot be removed does not fail the pass; it is logged and left out of the
  // count.
  EXPECT_EQ(*first, 0u);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(half.parent_path())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].filename().string().starts_with(".gc-old-")) << left[0];
  // What the removal touched is newer than the clock: as a session it
  // would look new.
  EXPECT_GT(newest_mtime_in_dir(left[0]).value(), now_ - kDay);
  // The clock has not moved and the times below are new, so the name is what marks the directory
  // as old here. This pass uses the default file operations, which do not fail.
  auto second = gc_old_sessions(kSessionMaxAge, *clock_);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, 1u);
  EXPECT_FALSE(fs::exists(half.parent_path()));

  std::vector<std::pair<std::string, std::string>> said;
  for (const base::log::Line& e : log_.events()) {
    // Cuts off the reason after a failure. Searching from index 4 skips the colon of "GC:" at
    // index 2; a message without a second colon gives npos, and substr then keeps it whole.
    said.emplace_back(e.message.substr(0, e.message.find(':', 4)), e.fields.at(0).value);
  }
  // The failure names the session's original path, the later success the ".gc-old-" path. The deep
  // tree's removal is absent because it was logged in the child's memory.
  EXPECT_EQ(said, (std::vector<std::pair<std::string, std::string>>{
                      {"GC: failed to remove old session", half.string()},
                      {"GC: removed old session", left[0].string()},
                  }));
}

// Runs the loop on this thread until `passes` passes have started.
std::vector<base::log::Line> run_loop(base::FakeClock& clock, base::FakeSleeper& sleeper,
                                      std::size_t passes,
                                      std::function<void(std::size_t pass)> during_pass = {}) {
  // `passes` must be at least 1: the count is compared after being raised, so 0 would never match
  // and the loop would not be stopped.
  std::stop_source stop;
  std::size_t started = 0;
  GcLoopOptions options;
  options.clock = &clock;
  options.sleeper = &sleeper;
  // The "starting scan" line comes before the pass does its work, so what `during_pass` changes is
  // seen by that same pass. It gets a number counted from 0, since the count is raised afterwards.
  // Stopping is requested as the last pass starts, and that pass still runs to its end. Everything
  // happens on the calling thread, so `started` needs no lock.
  backup_test::LogCollector log([&](const base::log::Line& e) {
    if (e.message == "backup GC: starting scan" && during_pass) during_pass(started);
    if (e.message == "backup GC: starting scan" && ++started == passes) stop.request_stop();
  });
  run_gc_loop(options, stop.get_token());
  return log.events();
}

TEST_F(GcTest, LoopRunsAtOnceThenAtFixedStepsWithCatchUpTicks) {
  base::FakeSleeper sleeper(clock_.get());
  // The first pass takes 30 hours: the ticks due at 12 h and 24 h run right
  // after it, one after the other; the loop then waits for 36 h.
  std::vector<base::SteadyTime> pass_times;
  const base::SteadyTime start = clock_->now();
  const auto events = run_loop(*clock_, sleeper, 5, [&](std::size_t pass) {
    pass_times.push_back(clock_->now());
    // Puts the clock at 30 h while ticks 12 h and 24 h are overdue, hence passes 1 and 2 both
    // start at 30 h.
    if (pass == 0) clock_->advance(hours(30));
    if (pass == 3) clock_->advance(hours(1));  // a short pass keeps the grid
  });
  ASSERT_EQ(pass_times.size(), 5u);
  EXPECT_EQ(pass_times[0], start);
  EXPECT_EQ(pass_times[1], start + hours(30));
  EXPECT_EQ(pass_times[2], start + hours(30));
  EXPECT_EQ(pass_times[3], start + hours(36));
  EXPECT_EQ(pass_times[4], start + hours(48));
  // Two sleeps for five passes: 36 - 30 = 6 hours, then 48 - 37 = 11, since the pass at 36 h took
  // one hour. Waiting a full 12 hours after a pass would shift the grid to 49 h.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<base::Duration>{hours(6), hours(11)}));
  EXPECT_EQ(events[0].message, "backup GC: starting scan");
  EXPECT_EQ(events[0].level, base::log::Level::Debug);
  EXPECT_EQ(events[1].message, "backup GC: nothing to clean");
  EXPECT_EQ(events[1].level, base::log::Level::Debug);
}

TEST_F(GcTest, LoopReportsRemovalsAndFailuresAndGoesOn) {
  base::FakeSleeper sleeper(clock_.get());
  session("aaaaaaaaaaaaaaaa", "s1", 8 * kDay);
  session("aaaaaaaaaaaaaaaa", "s2", 9 * kDay);
  const auto events = run_loop(*clock_, sleeper, 3, [&](std::size_t pass) {
    // Replacing the directory by a file makes listing it fail with ENOTDIR. Pass 2 then removes
    // the file, so the loop is seen to recover after a failed scan.
    if (pass == 1) {
      // Unlistable: the checkpoints directory became a file.
      fs::remove_all(checkpoints());
      write_file(checkpoints(), "");
    }
    if (pass == 2) fs::remove(checkpoints());
  });
  std::vector<std::string> messages;
  for (const base::log::Line& e : events) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "backup GC: starting scan",
                          "GC: removed old session",
                          "GC: removed old session",
                          "backup GC: removed 2 old session(s)",
                          "backup GC: starting scan",
                          "backup GC: scan failed: Not a directory",
                          "backup GC: starting scan",
                          "backup GC: nothing to clean",
                      }));
  EXPECT_EQ(events[3].level, base::log::Level::Info);
  EXPECT_EQ(events[5].level, base::log::Level::Warn);
}

TEST_F(GcTest, SpawnedTaskPassesAtOnceAndStopsWhenDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool passed = false;
  GcLoopOptions options;
  options.clock = clock_.get();  // the real sleeper waits; dropping the task wakes it
  // Declared before the task, as are the mutex, the condition variable and the flag, so that they
  // outlive the thread that uses them.
  backup_test::LogCollector log([&](const base::log::Line& e) {
    if (e.message != "backup GC: nothing to clean") return;
    std::lock_guard lock(mu);
    passed = true;
    cv.notify_all();
  });
  {
    // Leaving the block destroys `lock` before `task`, so the mutex is free while the jthread
    // requests stop and joins. A sleep that ignored the stop request would hang the test here.
    std::jthread task = spawn_gc_task(options);
    std::unique_lock lock(mu);
    // The predicate covers a pass that finished before the wait began, when the notification would
    // have gone unheard.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passed; }));
  }
}

}  // namespace backup_gc_test
}  // namespace tessaron::tools::backup
