#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "base/cancel.h"

namespace tessaron::base {
namespace deadline_test {

using namespace std::chrono_literals;

// Liveness guard only: the watch thread reacts in microseconds.
constexpr auto kHang = 10s;

// True once `source` is stopped, waiting up to kHang of real time for the
// watch thread to act.
bool becomes_stopped(const std::stop_source& source) {
  std::promise<void> stopped;
  std::stop_callback on_stop(source.get_token(), [&] { stopped.set_value(); });
  return stopped.get_future().wait_for(kHang) == std::future_status::ready;
}

TEST(DeadlineWatchTest, SilenceStopsTheTargetOnce) {
  FakeClock clock;
  std::stop_source parent;
  ChildStopSource attempt(parent.get_token());
  DeadlineWatch watch(clock, 10s, attempt.source());
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(9s);
  EXPECT_FALSE(attempt.stop_requested());
  clock.advance(1s);
  ASSERT_TRUE(becomes_stopped(attempt.source()));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(watch.note_progress());
  EXPECT_FALSE(watch.disarm());
  EXPECT_FALSE(parent.stop_requested());  // only the watched work is stopped
}

TEST(DeadlineWatchTest, ProgressRestartsTheSilencePeriod) {
  FakeClock clock;
  std::stop_source target;
  DeadlineWatch watch(clock, 10s, target);
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(6s);
  EXPECT_TRUE(watch.note_progress());  // deadline now 16 s
  clock.advance(6s);                   // past the first deadline
  EXPECT_TRUE(watch.note_progress());  // deadline now 22 s
  clock.advance(9s);
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(target.stop_requested());
  clock.advance(1s);
  ASSERT_TRUE(becomes_stopped(target));
  EXPECT_FALSE(watch.disarm());
}

TEST(DeadlineWatchTest, DisarmBeforeTheDeadlineWins) {
  FakeClock clock;
  std::stop_source target;
  {
    DeadlineWatch watch(clock, 10s, target);
    ASSERT_TRUE(clock.await_blocked_waits(1));
    clock.advance(9s);
    EXPECT_TRUE(watch.disarm());
    EXPECT_FALSE(watch.note_progress());
    clock.advance(1h);
    EXPECT_FALSE(watch.expired());
  }
  {
    // Going out of scope armed ends the watch without stopping anything.
    DeadlineWatch watch(clock, 10s, target);
    ASSERT_TRUE(clock.await_blocked_waits(1));
  }
  clock.advance(1h);
  EXPECT_FALSE(target.stop_requested());
}

TEST(DeadlineWatchTest, ZeroSilenceExpiresAtOnce) {
  FakeClock clock;
  std::stop_source target;
  DeadlineWatch watch(clock, 0s, target);
  ASSERT_TRUE(becomes_stopped(target));
  EXPECT_FALSE(watch.disarm());
}

// On the real clock the watch is a deadline on the process's timer: a
// silence already over stops the target from the timer's thread, once; a
// watch disarmed or ended first stops nothing.
TEST(DeadlineWatchTest, OnTheRealClockTheProcesssTimerStopsTheTarget) {
  {
    std::stop_source target;
    DeadlineWatch watch(real_clock(), 0s, target);
    ASSERT_TRUE(becomes_stopped(target));
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(watch.note_progress());
    EXPECT_FALSE(watch.disarm());
  }
  std::stop_source target;
  {
    DeadlineWatch watch(real_clock(), 1h, target);
    EXPECT_TRUE(watch.note_progress());
    EXPECT_TRUE(watch.disarm());
    EXPECT_FALSE(watch.expired());
  }
  { const DeadlineWatch ended(real_clock(), 1h, target); }
  EXPECT_FALSE(target.stop_requested());
}

}  // namespace deadline_test
}  // namespace tessaron::base
