#pragma once

// A blocking step the kernel may never end — a lookup, open, read or
// listing on a mount that stops answering, a PATH search, a lock — run where
// its caller need not wait for it for good: on a thread kept for steps
// (base/step_threads.h: no thread is made per step), awaited until the
// caller's deadline on the steady clock or its cancel (base/wait_bounds.h,
// neither with a default). The hand-off costs a system call or two on each
// side (base/step_done.h), so a step that ends costs its caller about as
// much as running it in place.
// A step still in line for a thread when its caller stops waiting never
// runs.
//
// When the wait ends first the caller answers at once. The step's stop
// token is asked to stop, for a step that can watch it, and the step runs on
// to its end on its own thread, its late result dropped. A thread stuck in
// the kernel so never holds its caller, nor anything its caller holds — as
// long as the step owns what it touches: capture by value or by shared_ptr,
// never a reference into the caller's frame, and take no lock the caller or
// another call may need while the step can block.
//
//   auto found = base::call_bounded<std::optional<std::string>>(
//       bounds, [name, path](std::stop_token) { return lookup(name, path); });
//   if (!found) return answer_for(found.error());   // TimedOut or Cancelled
//
// Thread-safe. The step's exceptions reach the caller when it is still
// waiting (rethrown), and are dropped otherwise.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "base/step_done.h"
#include "base/step_threads.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// Why a bounded step has no answer for its caller.
enum class StepEnd {
  TimedOut,    // the caller's deadline passed first
  Cancelled,   // the caller's cancel came first
  NotStarted,  // no thread could run it (none left, or the process is ending)
};

// call_bounded for a step whose first part alone the deadline bounds: once
// the step calls `timed_part_over` (on its own thread), its caller waits on
// for its end or the cancel alone, as for work that keeps its own time.
template <class T>
Result<T, StepEnd> call_bounded_in_parts(
    const WaitBounds& bounds,
    std::function<T(std::stop_token, const std::function<void()>& timed_part_over)> step,
    const Clock& clock = real_clock()) {
  // What the step leaves its caller: stored before `done` is finished.
  struct Handoff {
    StepDone done;
    std::optional<T> value;
    std::exception_ptr failure;
    // Asked to stop when the caller stops waiting, or when the process ends.
    std::stop_source halt;
  };
  if (bounds.stop().stop_requested()) return Err(StepEnd::Cancelled);
  auto handoff = std::make_shared<Handoff>();
  const bool started =
      StepThreads::process_wide().run([handoff, step = std::move(step)](std::stop_token end) {
        // Nobody waits for it any more: not run.
        if (handoff->halt.stop_requested()) return;
        std::stop_callback ending(end, [&handoff]() noexcept { handoff->halt.request_stop(); });
        const std::function<void()> timed_part_over = [&handoff] {
          handoff->done.timed_part_over();
        };
        try {
          handoff->value.emplace(step(handoff->halt.get_token(), timed_part_over));
        } catch (...) {
          handoff->failure = std::current_exception();
        }
        handoff->done.finish();
      });
  if (!started) return Err(StepEnd::NotStarted);
  switch (handoff->done.wait(bounds, clock)) {
    case StepDone::Wait::Done:
      break;
    case StepDone::Wait::Cancelled:
      handoff->halt.request_stop();
      return Err(StepEnd::Cancelled);
    case StepDone::Wait::TimedOut:
      handoff->halt.request_stop();
      return Err(StepEnd::TimedOut);
  }
  if (handoff->failure) std::rethrow_exception(handoff->failure);
  return std::move(*handoff->value);
}

template <class T>
Result<T, StepEnd> call_bounded(const WaitBounds& bounds, std::function<T(std::stop_token)> step,
                                const Clock& clock = real_clock()) {
  return call_bounded_in_parts<T>(
      bounds,
      [step = std::move(step)](std::stop_token stop, const std::function<void()>&) {
        return step(std::move(stop));
      },
      clock);
}

}  // namespace tessaron::base
