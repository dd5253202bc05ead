/*
 * Turns a relative limit into an absolute steady-clock deadline, paired with a stop token.
 */
#include "base/wait_bounds.h"

namespace tessaron::base {

WaitBounds WaitBounds::within(std::chrono::nanoseconds limit, std::stop_token stop) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // Comparing against the remaining range first keeps the addition from overflowing; zero or
  // negative limits expire immediately.
  const SteadyTime deadline = limit.count() <= 0 ? now
                              : limit >= SteadyTime::max() - now
                                  ? SteadyTime::max()
                                  : now + std::chrono::duration_cast<Duration>(limit);
  return WaitBounds(deadline, std::move(stop));
}

}  // namespace tessaron::base
