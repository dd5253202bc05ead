#pragma once

// The threads kept for steps run aside (base/bounded_call.h): made once,
// as steps need them, and kept for the next ones, so that a call whose
// step runs aside makes no thread of its own. At most `most()` exist (the
// ledger of stuck steps bounds how many a stuck place may hold, and this
// leaves as many again for steps whose callers wait); past that a step
// waits in line for the first thread that comes free, and its caller
// waits for it within its own bounds, as for any step. Up to `kept` idle
// threads stay; one more ends when its step returns.
//
// The threads are tasks of BackgroundThreads::process_wide(): the process's
// end asks them to stop (an idle one returns at once, a busy one when its
// step returns, its token asked to stop) and lets go those still stuck.
//
//   if (!threads.run([job](std::stop_token end) { job(end); })) run_here();
//
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tessaron::base {

class StepThreads {
 public:
  // `most` is asked at each step (limits may change while the process
  // runs).
  StepThreads(std::function<std::size_t()> most, std::size_t kept);
  StepThreads(const StepThreads&) = delete;
  StepThreads& operator=(const StepThreads&) = delete;

  // The process's set: at most twice the stuck steps the process's ledger
  // allows, four kept idle. Never destroyed.
  static StepThreads& process_wide();

  // Hands `task` to a kept thread: an idle one, else a new one while fewer
  // than most() exist, else the line for the first that comes free (true).
  // False, with nothing run, where no thread could be made and none
  // exists to take it, or the process is ending. The task's token is asked
  // to stop at the process's end.
  bool run(std::function<void(std::stop_token)> task);

  struct Counts {
    std::size_t threads = 0;   // made and not ended
    std::size_t idle = 0;      // of them, waiting for a step
    std::size_t waiting = 0;   // steps in line
    std::uint64_t handed = 0;  // steps handed to run() so far
  };
  Counts counts() const;

 private:
  struct State;
  // One kept thread's life: steps from the line until it is not kept.
  static void serve(const std::shared_ptr<State>& state, std::stop_token end);

  // In a forked child, before any other thread runs: a set with no
  // threads and an empty line.
  void start_afresh();

  std::function<std::size_t()> most_;
  std::shared_ptr<State> state_;
  std::shared_ptr<State> before_fork_;  // the parent's, in a forked child
};

}  // namespace tessaron::base
