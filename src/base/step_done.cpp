#include "base/step_done.h"

#include <chrono>
#include <stop_token>

#include "base/futex.h"

namespace tessaron::base {

void StepDone::finish() {
  const std::uint32_t was = word_.fetch_or(kDone, std::memory_order_acq_rel);
  if ((was & kAsleep) != 0) futex_wake(word_, 1);
  if ((was & kOnClock) != 0) {
    // Taken once: the caller is then in its wait, or past its look.
    { const std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
}

void StepDone::timed_part_over() { word_.fetch_or(kUntimed, std::memory_order_acq_rel); }

StepDone::Wait StepDone::wait(const WaitBounds& bounds, const Clock& clock) {
  return &clock == &real_clock() ? wait_on_word(bounds) : wait_on_clock(bounds, clock);
}

StepDone::Wait StepDone::wait_on_clock(const WaitBounds& bounds, const Clock& clock) {
  std::unique_lock lock(mu_);
  word_.fetch_or(kOnClock, std::memory_order_acq_rel);
  for (;;) {
    const bool timed = (word_.load(std::memory_order_acquire) & kUntimed) == 0;
    if (clock.wait_until(cv_, lock, timed ? bounds.deadline() : kNoDeadline, bounds.stop(),
                         [this] { return (word_.load(std::memory_order_acquire) & kDone) != 0; })) {
      return Wait::Done;
    }
    if (bounds.stop().stop_requested()) return Wait::Cancelled;
    // The deadline came after the timed part was over: the wait goes on.
    if (timed && (word_.load(std::memory_order_acquire) & kUntimed) == 0) return Wait::TimedOut;
  }
}

StepDone::Wait StepDone::wait_on_word(const WaitBounds& bounds) {
  // The stop marks the word too, so that a stop between the look at the
  // word and the wait on it is not missed.
  const std::stop_callback on_stop(bounds.stop(), [this]() noexcept {
    if ((word_.fetch_or(kStopped, std::memory_order_acq_rel) & kAsleep) != 0) {
      futex_wake(word_, 1);
    }
  });
  for (std::uint32_t seen = word_.load(std::memory_order_acquire);;
       seen = word_.load(std::memory_order_acquire)) {
    if ((seen & kDone) != 0) return Wait::Done;
    if ((seen & kStopped) != 0) return Wait::Cancelled;
    const SteadyTime deadline = (seen & kUntimed) != 0 ? kNoDeadline : bounds.deadline();
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
      return Wait::TimedOut;
    }
    if ((seen & kAsleep) == 0) {
      if (!word_.compare_exchange_weak(seen, seen | kAsleep, std::memory_order_acq_rel)) continue;
      seen |= kAsleep;
    }
    futex_wait_until(word_, seen, deadline);
  }
}

}  // namespace tessaron::base
