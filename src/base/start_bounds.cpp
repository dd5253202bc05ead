/*
 * Paces a refused start's retries: each call sleeps once, longer each time, within the start's
 * bounds.
 */
#include "base/start_bounds.h"

#include <condition_variable>
#include <mutex>

namespace tessaron::base {

bool wait_before_retry(const StartBounds& start, SteadyTime give_up,
                       std::chrono::milliseconds& wait) {
  const SteadyTime until =
      std::min({std::chrono::steady_clock::now() + wait, give_up, start.bounds.deadline()});
  if (std::chrono::steady_clock::now() >= give_up || start.ended()) return false;
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any woken;
  // Nothing notifies this local condition: only the stop or `until` ends the sleep.
  woken.wait_until(lock, start.bounds.stop(), until, [] { return false; });
  wait = std::min(wait * 2, kBusyLongestWait);
  // A sleep cut at `give_up` still answers true, allowing one last try; the next call refuses.
  return !start.ended();
}

}  // namespace tessaron::base
