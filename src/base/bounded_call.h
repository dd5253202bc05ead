#pragma once

// A blocking step the kernel may never end — a lookup, open, read or
// listing on a mount that stops answering, a PATH search, a lock — run where
// its caller need not wait for it for good: on a thread kept for steps
// (base/step_threads.h: no thread is made per step), awaited until the
// caller's deadline or cancel (base/wait_bounds.h, neither with a default).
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
#include "base/oneshot.h"
#include "base/result.h"
#include "base/step_threads.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// Why a bounded step has no answer for its caller.
enum class StepEnd {
  TimedOut,    // the caller's deadline passed first
  Cancelled,   // the caller's cancel came first
  NotStarted,  // no thread could run it (none left, or the process is ending)
};

template <class T>
Result<T, StepEnd> call_bounded(const WaitBounds& bounds, std::function<T(std::stop_token)> step,
                                const Clock& clock = real_clock()) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  if (bounds.stop().stop_requested()) return Err(StepEnd::Cancelled);
  auto done = std::make_shared<OneShot<Outcome>>();
  // Asked to stop when the caller stops waiting, or when the process ends.
  auto halt = std::make_shared<std::stop_source>();
  const bool started =
      StepThreads::process_wide().run([done, halt, step = std::move(step)](std::stop_token end) {
        // Nobody waits for it any more: not run.
        if (halt->stop_requested()) return;
        std::stop_callback ending(end, [&halt]() noexcept { halt->request_stop(); });
        try {
          done->set(Outcome{step(halt->get_token()), nullptr});
        } catch (...) {
          done->set(Outcome{std::nullopt, std::current_exception()});
        }
      });
  if (!started) return Err(StepEnd::NotStarted);
  switch (done->wait_until(clock, bounds.deadline(), bounds.stop())) {
    case WaitStatus::Ready:
      break;
    case WaitStatus::Cancelled:
      halt->request_stop();
      return Err(StepEnd::Cancelled);
    default:
      halt->request_stop();
      return Err(StepEnd::TimedOut);
  }
  Outcome outcome = done->take();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return std::move(*outcome.value);
}

}  // namespace tessaron::base
