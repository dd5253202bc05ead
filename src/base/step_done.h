#pragma once

// The end of a step run aside (base/bounded_call.h), as its caller waits
// for it: one word the step's thread marks and the caller waits on, so that
// a step costs its caller one wait and the step's thread at most one wake
// (a condition variable costs more: base/futex.h), and the caller's cancel
// or deadline ends the wait as well.
//
//   // step's thread, once what the caller reads is stored:   done.finish();
//   // caller:  switch (done.wait(bounds)) { case StepDone::Wait::Done: ... }
//
// finish() from any one thread, wait() from one caller; share the object
// (a shared_ptr) so that the later of the two may still reach it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

class StepDone {
 public:
  enum class Wait { Done, Cancelled, TimedOut };

  // The step has ended: what it stored before is seen by a wait that
  // answers Done.
  void finish();

  // The part of the step the deadline bounds is over: from now on the
  // wait ends at the step's end or the stop alone. Wakes nobody (a caller
  // asleep looks again when its deadline comes).
  void timed_part_over();

  // Until finish(), the bounds' stop or `clock` reaching their deadline,
  // whichever is first; Done where the step had ended already. On the real
  // clock the wait is the kernel's on the word; another clock (a test's) is
  // waited on through its own wait.
  Wait wait(const WaitBounds& bounds, const Clock& clock = real_clock());

 private:
  Wait wait_on_word(const WaitBounds& bounds);
  Wait wait_on_clock(const WaitBounds& bounds, const Clock& clock);

  static constexpr std::uint32_t kDone = 1;
  static constexpr std::uint32_t kStopped = 2;
  static constexpr std::uint32_t kAsleep = 4;    // the caller waits on the word
  static constexpr std::uint32_t kOnClock = 8;   // the caller waits on cv_
  static constexpr std::uint32_t kUntimed = 16;  // timed_part_over()
  std::atomic<std::uint32_t> word_{0};
  std::mutex mu_;                   // for kOnClock only
  std::condition_variable_any cv_;  // for kOnClock only
};

}  // namespace tessaron::base
