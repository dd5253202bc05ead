/*
 * Polls with 5 ms pauses and checks once more after the deadline, so a condition met during the
 * last pause counts.
 */
#include "support/eventually.h"

#include <thread>

namespace tessaron::test {

bool eventually(const std::function<bool()>& check) {
  const auto give_up = std::chrono::steady_clock::now() + kLivenessGuard;
  while (!check()) {
    if (std::chrono::steady_clock::now() > give_up) return check();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tessaron::test
