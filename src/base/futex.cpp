/*
 * Wraps the futex system call in its process-private form, so waiter and waker must be threads of
 * one process. The kernel compares the word with the expected value and goes to sleep as one step
 * with regard to wakes, so a change made just before the wait is not missed. Results are dropped,
 * since a caller has to check its condition again whatever ended the wait.
 */
#include "base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace tessaron::base {
namespace {

// The kernel reads the word as a plain 32-bit integer, so the atomic may carry no lock or extra
// state.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  return ::syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), op, value, nullptr,
                   nullptr, 0);
}

}  // namespace

void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  (void)futex(word, FUTEX_WAIT_PRIVATE, expected);
}

void futex_wait_until(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    futex_wait(word, expected);
    return;
  }
  // The kernel refuses a negative time with EINVAL; raised to 0, such a deadline simply counts as
  // passed.
  const auto since = std::max(deadline.time_since_epoch(), std::chrono::nanoseconds(0));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // An absolute time on CLOCK_MONOTONIC, which steady_clock reads.
  (void)::syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word),
                  FUTEX_WAIT_BITSET_PRIVATE, expected, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(const std::atomic<std::uint32_t>& word, int count) {
  (void)futex(word, FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(count));
}

}  // namespace tessaron::base
