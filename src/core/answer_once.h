#pragma once

// A request's one answer, given by whichever comes first: the handler's own,
// or — while the handler is in a step its cancel cannot cut short (a lookup
// on a mount that never answers) — the answer its cancel gives, sent at once
// from the thread that cancels. The later one is dropped. The stdio server
// makes one for each cancellable request and sends every answer of it
// through it; so the step runs on the request's own thread, with no hand-off
// to another, and a cancelled call is still answered whatever that thread
// waits on.
//
//   std::optional<Result> done = answer->run_answering_cancel<Result>(
//       cancel, [&] { return cancelled_answer(id); }, [&] { return lookup(path); });
//   if (!done) return cancelled;   // already answered; this answer is dropped
//
// Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/protocol.h"

namespace tessaron::core {

class AnswerOnce {
 public:
  // `send` delivers the answer: called once at most, on the thread that
  // answers first (for a cancel, the thread that requested the stop, inside
  // that request), never under a lock of this object. It must not block
  // for long nor request a stop itself.
  explicit AnswerOnce(std::function<void(base::Response)> send) : send_(std::move(send)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  // Sends `response` unless the request was answered already: true when
  // it was sent. When `send` throws, the request counts as not answered
  // and the exception goes on.
  bool answer(base::Response response) {
    {
      std::lock_guard lock(mu_);
      if (answered_) return false;
      answered_ = true;
    }
    try {
      send_(std::move(response));
    } catch (...) {
      std::lock_guard lock(mu_);
      answered_ = false;
      throw;
    }
    return true;
  }

  // True once the request was answered.
  bool answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

  // Runs `step` here. While it runs, a stop requested on `cancel` answers
  // what `cancelled` makes at once; the step runs on to its end and its
  // result is dropped: None. None too when the stop came first (the step
  // does not run; the cancel's answer is given unless there was one). The
  // step's exceptions reach the caller.
  template <class T, class Cancelled, class Step>
  std::optional<T> run_answering_cancel(const std::stop_token& cancel, const Cancelled& cancelled,
                                        Step&& step) {
    if (cancel.stop_requested()) {
      answer(cancelled());
      return std::nullopt;
    }
    std::optional<T> result;
    {
      // Its destructor waits for a call running on another thread.
      const std::stop_callback on_cancel(
          cancel, [this, &cancelled]() noexcept { answer_cancel(cancelled); });
      result.emplace(std::forward<Step>(step)());
    }
    if (answered()) return std::nullopt;
    return result;
  }

 private:
  template <class Cancelled>
  void answer_cancel(const Cancelled& cancelled) noexcept {
    try {
      answer(cancelled());
    } catch (...) {
      // Memory ran out making the line: the handler's own answer, when its
      // step ends, is the one sent.
    }
  }

  mutable std::mutex mu_;
  bool answered_ = false;  // under mu_
  std::function<void(base::Response)> send_;
};

}  // namespace tessaron::core
