#include "config/config_lock.h"

#include <algorithm>
#include <chrono>

namespace tessaron::config {

std::timed_mutex& config_mutex() {
  static std::timed_mutex mutex;
  return mutex;
}

std::optional<std::unique_lock<std::timed_mutex>> lock_config_within(
    const base::WaitBounds& bounds) {
  // The cancel is looked at between short waits: a timed mutex has no way
  // to be woken by it.
  constexpr std::chrono::milliseconds kLook{50};
  std::unique_lock lock(config_mutex(), std::defer_lock);
  for (;;) {
    if (lock.try_lock()) return lock;
    if (bounds.stop().stop_requested()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= bounds.deadline()) return std::nullopt;
    if (lock.try_lock_for(
            std::min<std::chrono::steady_clock::duration>(kLook, bounds.deadline() - now))) {
      return lock;
    }
  }
}

}  // namespace tessaron::config
