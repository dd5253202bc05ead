#pragma once

// The two bounds every wait of the program takes: the steady-clock time by
// which its caller must have an answer, and the caller's cancel. Neither has
// a default, so no wait can be written without them; a caller whose own
// limit never expires says so with kNoDeadline, and one that cannot be
// cancelled passes an empty token, both in plain sight. A wait on a child
// (base/spawn.h), on a blocking step run aside (base/bounded_call.h) and on
// a lock another process may hold all take these.

#include <chrono>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace tessaron::base {

class WaitBounds {
 public:
  WaitBounds(SteadyTime deadline, std::stop_token stop)
      : deadline_(deadline), stop_(std::move(stop)) {}
  // `limit` from now on the real clock (saturated: never wraps round to the
  // past; a limit of zero or less is already over).
  static WaitBounds within(std::chrono::nanoseconds limit, std::stop_token stop);

  SteadyTime deadline() const { return deadline_; }
  const std::stop_token& stop() const { return stop_; }

 private:
  SteadyTime deadline_;
  std::stop_token stop_;
};

}  // namespace tessaron::base
