#pragma once

// Time as a seam. Code that reads the time, waits with a deadline or sleeps
// takes a `const Clock&` and/or a `const Sleeper&`; production passes
// real_clock() and real_sleeper(), tests pass a FakeClock and a FakeSleeper,
// which move time instantly, so time-outs and back-offs are tested without
// real waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tessaron::base {

using Duration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// A deadline that never comes.
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// How a wait with a stop token and/or a deadline ended.
enum class WaitStatus {
  Ready,      // the awaited value or event is there
  Closed,     // the source ended without one (a closed, drained channel)
  Cancelled,  // the stop token was stopped first
  TimedOut,   // the deadline passed first
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for deadlines and elapsed time.
  virtual SteadyTime now() const = 0;
  // Wall-clock time, for timestamps that are written out.
  virtual SystemTime system_now() const = 0;

  // Blocks on `cv` until `ready()` is true, `stop` is requested or this
  // clock reaches `deadline` (kNoDeadline waits without one). `lock` is held
  // on entry and on return and guards what `ready` reads; whoever makes
  // `ready` true must change that state under the same mutex and then notify
  // `cv`. Returns ready() as last evaluated: true means the condition holds,
  // false means stopped or timed out (tell them apart with
  // stop.stop_requested()). Thread-safe.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline, std::stop_token stop,
                          const std::function<bool()>& ready) const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;

  // Waits for `duration` or until `stop` is requested, whichever is first.
  // Returns true when it was cancelled (including a stop requested before
  // the call), false when the whole duration passed. A duration of zero or
  // less returns at once. Thread-safe.
  virtual bool sleep_for(Duration duration, std::stop_token stop) const = 0;
};

// The process's steady and system clocks. Stateless; valid for the whole
// program, its static destructors included (never destroyed).
const Clock& real_clock();
// Sleeps on a condition variable that the stop token wakes.
const Sleeper& real_sleeper();

// `clock.now() + after`, saturated to kNoDeadline instead of overflowing.
SteadyTime deadline_after(const Clock& clock, Duration after);

// A manual clock for tests. Time stands still until advance() moves it (or
// auto-advance is on); both now() and system_now() move by the same amount.
// A wait whose deadline the clock reaches is woken at once. Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed steady time and at `system_start`
  // (2023-11-14T22:13:20Z by default).
  explicit FakeClock(SystemTime system_start = SystemTime(std::chrono::seconds(1'700'000'000)));

  SteadyTime now() const override;
  SystemTime system_now() const override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  SteadyTime deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override;

  // Moves time forward by `by` (negative values are ignored) and wakes every
  // wait whose deadline has come.
  void advance(Duration by);

  // With auto-advance on, a wait that would block on a deadline moves the
  // clock to that deadline and times out at once (waking the other waits
  // that deadline reaches). For single-threaded tests of time-outs.
  void set_auto_advance(bool on);

  // Number of waits blocked in wait_until() right now (with a deadline or
  // without one).
  std::size_t blocked_waits() const;
  // Test synchronisation: blocks (in real time) until at least `count` waits
  // are blocked in wait_until(). Returns false if that did not happen within
  // `limit` of real time.
  bool await_blocked_waits(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Pending {
    std::uint64_t id;
    SteadyTime deadline;
    std::stop_source wake;
  };

  // Moves time to `to` (if later) and returns the wakes of the expired
  // waits, to be fired once mu_ is released. Requires mu_.
  std::vector<std::stop_source> move_to_locked(SteadyTime to) const;

  mutable std::mutex mu_;
  mutable std::condition_variable blocked_changed_;
  mutable SteadyTime now_;
  mutable SystemTime system_now_;
  mutable std::vector<Pending> pending_;
  mutable std::uint64_t next_id_ = 0;
  bool auto_advance_ = false;
};

// A sleeper for tests: records every requested duration and, when given a
// FakeClock, advances it by the duration instead of waiting. Thread-safe.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}

  // Records `duration`; returns true at once if `stop` is already requested.
  // Otherwise runs the on-sleep hook (which may request `stop` to simulate a
  // cancellation during the sleep), then returns true if `stop` is now
  // requested, else advances the clock by `duration` and returns false.
  bool sleep_for(Duration duration, std::stop_token stop) const override;

  // Every duration passed to sleep_for, in call order.
  std::vector<Duration> sleeps() const;
  // Called inside each sleep_for with its duration, without locks held.
  void set_on_sleep(std::function<void(Duration)> hook);

 private:
  FakeClock* clock_;
  mutable std::mutex mu_;
  mutable std::vector<Duration> sleeps_;
  std::function<void(Duration)> on_sleep_;
};

}  // namespace tessaron::base
