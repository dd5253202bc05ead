/*
 * Implements the real clock and sleeper on the standard clocks and condition variables, and the
 * fake pair that moves time by hand. A fake wait registers its deadline with a stop source in
 * pending_, then blocks on the caller's condition variable. Moving the time collects the sources
 * whose deadline has come, and they are fired only after mu_ is released. The fake sleeper reaches
 * those waits through advance() when it was given a clock.
 */
#include "base/clock.h"

#include <algorithm>
#include <utility>

namespace tessaron::base {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }

  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  SteadyTime deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override {
    if (deadline == kNoDeadline) return cv.wait(lock, std::move(stop), ready);
    return cv.wait_until(lock, std::move(stop), deadline, ready);
  }
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(Duration duration, std::stop_token stop) const override {
    if (stop.stop_requested()) return true;
    if (duration <= Duration::zero()) return false;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local condition variable and the predicate stays false, so only the
    // stop or the deadline ends the wait.
    real_clock().wait_until(cv, lock, deadline_after(real_clock(), duration), stop,
                            [] { return false; });
    return stop.stop_requested();
  }
};

}  // namespace

// Never destroyed, like the sleeper: a thread let go at the process's end
// may still read the time while the static objects are destroyed.
const Clock& real_clock() {
  static const auto* const clock = new RealClock;
  return *clock;
}

const Sleeper& real_sleeper() {
  static const auto* const sleeper = new RealSleeper;
  return *sleeper;
}

SteadyTime deadline_after(const Clock& clock, Duration after) {
  const SteadyTime now = clock.now();
  if (after <= Duration::zero()) return now;
  // Compares with the room left before adding, since the sum itself could overflow. With 10 ticks
  // of room, 9 are added and 10 or more give kNoDeadline.
  if (after >= kNoDeadline - now) return kNoDeadline;
  return now + after;
}

FakeClock::FakeClock(SystemTime system_start)
    : now_(SteadyTime(std::chrono::hours(1))), system_now_(system_start) {}

SteadyTime FakeClock::now() const {
  std::lock_guard guard(mu_);
  return now_;
}

SystemTime FakeClock::system_now() const {
  std::lock_guard guard(mu_);
  return system_now_;
}

std::vector<std::stop_source> FakeClock::move_to_locked(SteadyTime to) const {
  std::vector<std::stop_source> expired;
  if (to <= now_) return expired;
  const auto delta = std::chrono::duration_cast<SystemTime::duration>(to - now_);
  // The wall clock stops at its own maximum, by the same comparison before the addition.
  system_now_ = delta >= SystemTime::max() - system_now_ ? SystemTime::max() : system_now_ + delta;
  now_ = to;
  // Expired entries stay in the list until their own wait removes them. A later move may collect
  // one again, which is harmless because a second request_stop() does nothing.
  for (const Pending& p : pending_) {
    if (p.deadline <= now_) expired.push_back(p.wake);
  }
  return expired;
}

bool FakeClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                           SteadyTime deadline, std::stop_token stop,
                           const std::function<bool()>& ready) const {
  // Readiness wins over a stop: a condition that already holds returns true even if the stop was
  // requested.
  if (ready()) return true;
  if (stop.stop_requested()) return false;

  // One token wakes the wait for both reasons: the caller's stop is
  // forwarded to it, and advance() stops it when the deadline comes.
  std::stop_source wake;
  std::stop_callback forward(stop, [wake]() mutable noexcept { wake.request_stop(); });

  std::uint64_t id;
  std::vector<std::stop_source> expired;
  {
    std::lock_guard guard(mu_);
    // This wait is not in pending_ yet, so the move collects only the others. Its own wake is
    // added below, where its deadline now equals now_.
    if (auto_advance_ && deadline != kNoDeadline) expired = move_to_locked(deadline);
    id = next_id_++;
    pending_.push_back({id, deadline, wake});
    if (deadline <= now_) expired.push_back(wake);
  }
  blocked_changed_.notify_all();
  // May stop this wait's own source before it blocks. The request is remembered by the token, so
  // the wait below evaluates ready() and returns without sleeping.
  for (std::stop_source& s : expired) s.request_stop();

  const bool result = cv.wait(lock, wake.get_token(), ready);

  {
    std::lock_guard guard(mu_);
    std::erase_if(pending_, [id](const Pending& p) { return p.id == id; });
  }
  blocked_changed_.notify_all();
  return result;
}

void FakeClock::advance(Duration by) {
  if (by <= Duration::zero()) return;
  std::vector<std::stop_source> expired;
  {
    std::lock_guard guard(mu_);
    // Saturates at kNoDeadline, as deadline_after() does.
    const SteadyTime to = by >= kNoDeadline - now_ ? kNoDeadline : now_ + by;
    expired = move_to_locked(to);
  }
  for (std::stop_source& s : expired) s.request_stop();
}

void FakeClock::set_auto_advance(bool on) {
  std::lock_guard guard(mu_);
  auto_advance_ = on;
}

std::size_t FakeClock::blocked_waits() const {
  std::lock_guard guard(mu_);
  return pending_.size();
}

bool FakeClock::await_blocked_waits(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Woken by both changes wait_until() makes to pending_, its entry being added and removed; the
  // count is compared afresh each time.
  return blocked_changed_.wait_for(lock, limit, [&] { return pending_.size() >= count; });
}

bool FakeSleeper::sleep_for(Duration duration, std::stop_token stop) const {
  std::function<void(Duration)> hook;
  {
    std::lock_guard guard(mu_);
    sleeps_.push_back(duration);
    // Copied so that the hook runs without mu_ and may itself call sleeps() or set_on_sleep().
    hook = on_sleep_;
  }
  if (stop.stop_requested()) return true;
  if (hook) hook(duration);
  // Asked again because the hook may have requested the stop; the clock then does not move,
  // although the duration stays recorded.
  if (stop.stop_requested()) return true;
  if (clock_ != nullptr) clock_->advance(duration);
  return false;
}

std::vector<Duration> FakeSleeper::sleeps() const {
  std::lock_guard guard(mu_);
  return sleeps_;
}

void FakeSleeper::set_on_sleep(std::function<void(Duration)> hook) {
  std::lock_guard guard(mu_);
  on_sleep_ = std::move(hook);
}

}  // namespace tessaron::base
