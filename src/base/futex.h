#pragma once

// Waiting on a 32-bit word: the kernel's futex, for hand-offs between two
// threads where one wake and one wait are all a message should cost. (A
// condition variable adds a third call: glibc re-takes the mutex after a
// wait marked as contended, so the next unlock always calls the kernel.)
//
//   std::atomic<std::uint32_t> word{0};
//   // waiter, with `seen` read under the lock that guards the condition:
//   const std::uint32_t seen = word.load();  unlock;  base::futex_wait(word, seen);
//   // waker, under the same lock: word.fetch_add(1);  unlock;  base::futex_wake(word, 1);

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessaron::base {

// Blocks while `word` holds `expected`; returns at once when it does not.
// May return spuriously: the caller checks its condition again.
void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected);

// As futex_wait, and returns too once the steady clock (CLOCK_MONOTONIC)
// reaches `deadline`; time_point::max() waits without one.
void futex_wait_until(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::chrono::steady_clock::time_point deadline);

// Wakes up to `count` threads blocked in futex_wait on `word`.
void futex_wake(const std::atomic<std::uint32_t>& word, int count);

}  // namespace tessaron::base
