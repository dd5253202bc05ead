#pragma once

// A value that changes over time and that threads wait on until it reaches
// a state they are interested in.

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace tessaron::base {

// The outcome of Watched::wait_until.
template <class T>
struct WatchedWait {
  // Ready when the predicate held; Cancelled or TimedOut otherwise.
  WaitStatus status;
  // The value as it was when the wait ended (one that satisfies the
  // predicate when status is Ready).
  T value;
};

// Holds one value of type T (copyable). Every set() or update() wakes every
// waiter, which re-checks its predicate against the new value. All members
// are safe to call from any thread. Not copyable or movable: share it (for
// example through a shared_ptr).
template <class T>
class Watched {
 public:
  explicit Watched(T initial = T()) : value_(std::move(initial)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // Replaces the value and wakes every waiter.
  void set(T value) {
    {
      std::lock_guard guard(mu_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }

  // Calls `change(T&)` on the value under the lock (a read-modify-write that
  // no other change interleaves with), then wakes every waiter. `change`
  // must not call into this object.
  template <class F>
  void update(F&& change) {
    {
      std::lock_guard guard(mu_);
      std::forward<F>(change)(value_);
    }
    cv_.notify_all();
  }

  // A copy of the current value.
  T get() const {
    std::lock_guard guard(mu_);
    return value_;
  }

  // Blocks until `holds(const T&)` is true of the value (Ready), `stop` is
  // requested (Cancelled) or `clock` reaches `deadline` (TimedOut;
  // kNoDeadline waits without one), whichever is first; a predicate that
  // already holds wins over a stop or a past deadline. `holds` runs under
  // the lock, on each change, and must not call into this object.
  template <class Pred>
  WatchedWait<T> wait_until(const Clock& clock, SteadyTime deadline, std::stop_token stop,
                            Pred&& holds) const {
    std::unique_lock lock(mu_);
    const bool ready = clock.wait_until(cv_, lock, deadline, stop,
                                        [&] { return bool(holds(std::as_const(value_))); });
    if (ready) return {WaitStatus::Ready, value_};
    return {stop.stop_requested() ? WaitStatus::Cancelled : WaitStatus::TimedOut, value_};
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  T value_;
};

}  // namespace tessaron::base
