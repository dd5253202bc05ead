#pragma once

// A value that is set once and awaited by any number of threads.

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace tessaron::base {

// The first set() wins and the value never changes afterwards, so the
// reference value() returns stays valid for the object's lifetime (until
// take()). All members are safe to call from any thread. Not copyable or
// movable: share it (for example through a shared_ptr).
template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Stores `value` and wakes every waiter. Returns false, dropping the
  // value, when a value was set before.
  bool set(T value) {
    {
      std::lock_guard guard(mu_);
      if (set_) return false;
      value_.emplace(std::move(value));
      set_ = true;
    }
    cv_.notify_all();
    return true;
  }

  // True once set() succeeded.
  bool is_set() const {
    std::lock_guard guard(mu_);
    return set_;
  }

  // Blocks until the value is set (true) or `stop` is requested first
  // (false).
  bool wait(std::stop_token stop = {}) const {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, std::move(stop), [this] { return set_; });
  }

  // Blocks until the value is set (Ready), `stop` is requested (Cancelled)
  // or `clock` reaches `deadline` (TimedOut), whichever is first.
  WaitStatus wait_until(const Clock& clock, SteadyTime deadline, std::stop_token stop = {}) const {
    std::unique_lock lock(mu_);
    if (clock.wait_until(cv_, lock, deadline, stop, [this] { return set_; })) {
      return WaitStatus::Ready;
    }
    return stop.stop_requested() ? WaitStatus::Cancelled : WaitStatus::TimedOut;
  }

  // The value. Requires is_set() (or a wait that returned true / Ready).
  const T& value() const {
    std::lock_guard guard(mu_);
    assert(set_);
    return *value_;
  }

  // Moves the value out, for move-only types; the one-shot stays set and
  // holds the moved-from value. Requires is_set(); one consumer only.
  T take() {
    std::lock_guard guard(mu_);
    assert(set_);
    return std::move(*value_);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<T> value_;
  bool set_ = false;
};

}  // namespace tessaron::base
