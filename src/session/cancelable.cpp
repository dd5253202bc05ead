/*
 * Tosses a coin from a per-thread engine, so callers need no lock.
 */
#include "session/cancelable.h"

#include <random>

namespace tessaron::session {

bool race_coin() {
  thread_local std::minstd_rand engine(std::random_device{}());
  return (engine() & 1U) != 0;
}

}  // namespace tessaron::session
