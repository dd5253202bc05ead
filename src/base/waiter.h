#pragma once

// Waiting for the first of several events. An event is a std::stop_token:
// its std::stop_source signals it with request_stop(), from any thread,
// once. That lets a cancellation token, a "process exited" flag and a
// "first byte arrived" flag be awaited together.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <stop_token>

#include "base/clock.h"

namespace tessaron::base {

struct FirstEvent {
  // Ready when an event fired, Cancelled when `stop` was requested first,
  // TimedOut when the deadline passed first.
  WaitStatus status;
  // With Ready: the position in `events` of the event that fired first.
  // Events already signalled on entry count in order, the lowest first.
  std::size_t index = 0;
};

// Blocks until one of `events` is signalled, `stop` is requested or `clock`
// reaches `deadline` (kNoDeadline: no deadline). An event that fired wins
// over a stop or deadline reached at the same moment. An event token without
// a stop state never fires. Thread-safe; the tokens need only live for the
// call.
FirstEvent wait_for_first(std::span<const std::stop_token> events, const Clock& clock,
                          SteadyTime deadline, std::stop_token stop = {});
FirstEvent wait_for_first(std::initializer_list<std::stop_token> events, const Clock& clock,
                          SteadyTime deadline, std::stop_token stop = {});

// The same without a deadline.
FirstEvent wait_for_first(std::span<const std::stop_token> events, std::stop_token stop = {});
FirstEvent wait_for_first(std::initializer_list<std::stop_token> events, std::stop_token stop = {});

}  // namespace tessaron::base
