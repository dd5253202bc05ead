#pragma once

// An unbounded, closable, multi-producer multi-consumer queue for handing
// values between threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace tessaron::base {

// The outcome of Channel::receive_until.
template <class T>
struct ChannelReceive {
  // Ready with a value; Closed when the channel is closed and drained;
  // Cancelled or TimedOut otherwise.
  WaitStatus status;
  std::optional<T> value;  // set exactly when status is Ready
};

// Values come out in the order they were sent. send() never blocks. After
// close(), sends are refused but receivers still get every value sent
// before; once those are drained, receives return "closed".
//
// All members are safe to call from any thread. A waiting receive that
// finds a value returns it even if its stop token was stopped meanwhile.
// Not copyable or movable: share it (for example through a shared_ptr).
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Appends `value` and wakes one receiver. Returns false, dropping the
  // value, when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard guard(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until a value is there and returns it. Returns nullopt when the
  // channel is closed and drained, or when `stop` is requested first.
  std::optional<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, std::move(stop), [this] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // Like receive(), but also gives up when `clock` reaches `deadline`, and
  // reports why it returned without a value.
  ChannelReceive<T> receive_until(const Clock& clock, SteadyTime deadline,
                                  std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    clock.wait_until(cv_, lock, deadline, stop, [this] { return !queue_.empty() || closed_; });
    if (auto value = pop_locked()) return {WaitStatus::Ready, std::move(value)};
    if (closed_) return {WaitStatus::Closed, std::nullopt};
    return {stop.stop_requested() ? WaitStatus::Cancelled : WaitStatus::TimedOut, std::nullopt};
  }

  // The next value if one is there, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard guard(mu_);
    return pop_locked();
  }

  // Refuses further sends and wakes every receiver. Idempotent.
  void close() {
    {
      std::lock_guard guard(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // True once close() was called (values may still be queued).
  bool closed() const {
    std::lock_guard guard(mu_);
    return closed_;
  }

  // True when closed and no value is left: every receive returns nothing.
  bool drained() const {
    std::lock_guard guard(mu_);
    return closed_ && queue_.empty();
  }

  // Number of values waiting.
  std::size_t size() const {
    std::lock_guard guard(mu_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace tessaron::base
