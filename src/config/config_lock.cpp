#include "config/config_lock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace tessaron::config {

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::unique_lock<std::mutex>> lock_config_within(const base::WaitBounds& bounds) {
  // Nothing tells a waiter when the holder lets go, so the lock is tried
  // again after a pause that starts short and grows to kLongestPause; the
  // pause itself ends at once on a stop.
  constexpr std::chrono::microseconds kFirstPause{100};
  constexpr std::chrono::microseconds kLongestPause{5000};
  std::unique_lock lock(config_mutex(), std::defer_lock);
  std::mutex pause_mu;
  std::condition_variable_any pause;
  std::chrono::microseconds next = kFirstPause;
  for (;;) {
    if (lock.try_lock()) return lock;
    if (bounds.stop().stop_requested()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= bounds.deadline()) return std::nullopt;
    const auto until =
        now + std::min<std::chrono::steady_clock::duration>(next, bounds.deadline() - now);
    std::unique_lock pausing(pause_mu);
    pause.wait_until(pausing, bounds.stop(), until, [] { return false; });
    next = std::min(next * 2, kLongestPause);
  }
}

}  // namespace tessaron::config
