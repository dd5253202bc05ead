#include "base/deadline.h"

#include <system_error>
#include <utility>

namespace tessaron::base {

DeadlineWatch::DeadlineWatch(const Clock& clock, Duration silence, std::stop_source target)
    : clock_(clock),
      silence_(silence),
      target_(std::move(target)),
      deadline_(deadline_after(clock, silence)) {
  try {
    thread_ = std::jthread([this](std::stop_token done) { watch(std::move(done)); });
  } catch (const std::system_error&) {
    // No thread to spare: the work runs without the limit rather than failing.
  }
}

DeadlineWatch::~DeadlineWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void DeadlineWatch::watch(std::stop_token done) {
  std::unique_lock lock(mu_);
  for (;;) {
    const SteadyTime deadline = deadline_;
    // Progress only moves deadline_ on; it does not wake this thread, which
    // looks again when the deadline it waits for has come.
    if (clock_.wait_until(cv_, lock, deadline, done, [this] { return state_ != State::kArmed; })) {
      return;
    }
    if (done.stop_requested()) return;
    if (deadline_ != deadline) continue;
    state_ = State::kExpired;
    lock.unlock();
    target_.request_stop();
    return;
  }
}

bool DeadlineWatch::note_progress() {
  // Read outside the lock: the clock has locks of its own.
  const SteadyTime next = deadline_after(clock_, silence_);
  std::lock_guard guard(mu_);
  if (state_ != State::kArmed) return false;
  deadline_ = next;
  return true;
}

bool DeadlineWatch::disarm() {
  {
    std::lock_guard guard(mu_);
    if (state_ == State::kExpired) return false;
    state_ = State::kDisarmed;
  }
  cv_.notify_all();
  return true;
}

bool DeadlineWatch::expired() const {
  std::lock_guard guard(mu_);
  return state_ == State::kExpired;
}

}  // namespace tessaron::base
