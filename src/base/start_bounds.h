#pragma once

// Inside the spawner (base/spawn.h): the bounds of one start, fixed once,
// and how long a start refused a process slot waits for one.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stop_token>

#include "base/child.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// The bounds of a start. A stop that had fired before the start began is
// seen kCancelledStartGrace later: an ordinary exec reports long before.
// Fixed once for the whole start.
struct StartBounds {
  explicit StartBounds(const WaitBounds& given)
      : cancelled_before(given.stop().stop_requested()),
        given_deadline(given.deadline()),
        bounds(cancelled_before
                   ? WaitBounds(std::min(given.deadline(),
                                         std::chrono::steady_clock::now() + kCancelledStartGrace),
                                std::stop_token{})
                   : given) {}

  // What the end of the bounds is: ETIMEDOUT, or ECANCELED at the stop (or
  // at the grace of a stop that came before).
  int cut() const {
    if (bounds.stop().stop_requested()) return ECANCELED;
    return cancelled_before && bounds.deadline() < given_deadline ? ECANCELED : ETIMEDOUT;
  }

  bool ended() const {
    return bounds.stop().stop_requested() || std::chrono::steady_clock::now() >= bounds.deadline();
  }

  bool cancelled_before;
  SteadyTime given_deadline;
  WaitBounds bounds;
};

// How long a start refused a free process slot (EAGAIN) waits, at most,
// for a child of this process to be reaped and give one back, within its
// own bounds.
inline constexpr std::chrono::milliseconds kBusyRetry{1000};

}  // namespace tessaron::base
