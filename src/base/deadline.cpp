#include "base/deadline.h"

#include <system_error>
#include <utility>

namespace tessaron::base {

DeadlineWatch::DeadlineWatch(const Clock& clock, Duration silence, std::stop_source target)
    : clock_(clock), silence_(silence), shared_(std::make_shared<Shared>()) {
  shared_->target = std::move(target);
  shared_->deadline = deadline_after(clock, silence);
  if (&clock == &real_clock()) {
    std::lock_guard guard(shared_->mu);
    arm(shared_);
    return;
  }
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
  // Ended without stopping the target: a call of the timer's still on its
  // way finds the watch disarmed.
  std::lock_guard guard(shared_->mu);
  if (shared_->state == State::kArmed) shared_->state = State::kDisarmed;
  shared_->armed.reset();
}

void DeadlineWatch::arm(const std::shared_ptr<Shared>& shared) {
  // None where no thread can run the timer: no limit then.
  if (auto armed = StopAt::process_wide().arm(shared->deadline, [shared] { on_timer(shared); })) {
    shared->armed.emplace(std::move(*armed));
  }
}

void DeadlineWatch::on_timer(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard guard(shared->mu);
    if (shared->state != State::kArmed) return;
    // The armed handle's deadline has come and gone from the timer.
    shared->armed.reset();
    if (shared->deadline > real_clock().now()) {
      // Progress moved the deadline on: armed again there.
      arm(shared);
      return;
    }
    shared->state = State::kExpired;
  }
  shared->target.request_stop();
}

void DeadlineWatch::watch(std::stop_token done) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mu);
  for (;;) {
    const SteadyTime deadline = shared.deadline;
    // Progress only moves the deadline on; it does not wake this thread,
    // which looks again when the deadline it waits for has come.
    if (clock_.wait_until(shared.cv, lock, deadline, done,
                          [&shared] { return shared.state != State::kArmed; })) {
      return;
    }
    if (done.stop_requested()) return;
    if (shared.deadline != deadline) continue;
    shared.state = State::kExpired;
    lock.unlock();
    shared.target.request_stop();
    return;
  }
}

bool DeadlineWatch::note_progress() {
  // Read outside the lock: the clock has locks of its own.
  const SteadyTime next = deadline_after(clock_, silence_);
  std::lock_guard guard(shared_->mu);
  if (shared_->state != State::kArmed) return false;
  shared_->deadline = next;
  return true;
}

bool DeadlineWatch::disarm() {
  {
    std::lock_guard guard(shared_->mu);
    if (shared_->state == State::kExpired) return false;
    shared_->state = State::kDisarmed;
    shared_->armed.reset();
  }
  shared_->cv.notify_all();
  return true;
}

bool DeadlineWatch::expired() const {
  std::lock_guard guard(shared_->mu);
  return shared_->state == State::kExpired;
}

}  // namespace tessaron::base
