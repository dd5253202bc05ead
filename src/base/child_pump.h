#pragma once

// Waits on a running child's pipes, its exit, a stop token and a deadline
// from one thread (base/spawn.h).

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "base/child.h"
#include "base/os_error.h"
#include "base/stop_wake.h"

namespace tessaron::base {

// One thing that happened to a running child.
struct PumpEvent {
  enum class Kind {
    kStdout,    // `data` holds bytes read from standard output
    kStderr,    // `data` holds bytes read from standard error
    kExited,    // the child exited (reported once; not reaped)
    kStopped,   // the stop token fired (reported on every call from then on)
    kDeadline,  // the deadline passed
    kDone,      // exit reported and both pipes at end of file: nothing more
    // A read of standard output or standard error failed (`error`): that
    // pipe is closed and the pump goes on with the rest (reported once).
    kStdoutFailed,
    kStderrFailed,
    // Waiting failed (`error`): poll() itself, or the exit check (the child
    // is then given up). Reported on every call from then on.
    kWaitFailed,
  };
  Kind kind = Kind::kDone;
  std::string data;
  OsError error{};  // the failed kinds' error
};

// Waits on a child's pipes, its exit, a stop token and a deadline, from one
// thread. Feeds `stdin_data` to the child's stdin pipe as it becomes
// writable, then closes it (a child that stops reading gets the rest
// dropped). The exit is reported as soon as it is seen, possibly before
// output still waiting in the pipes (read on until kDone for that). Reads,
// poll(), the writes to stdin and the exit check go through the child's
// ChildOps; only EINTR and
// EAGAIN are retried, every other failure is an event of its own. Not
// thread-safe; the child must outlive the pump.
class ChildPump {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ChildPump(Child& child, std::stop_token stop, std::string stdin_data = {},
            std::size_t read_size = 64 * 1024);
  ChildPump(const ChildPump&) = delete;
  ChildPump& operator=(const ChildPump&) = delete;

  // The next event; blocks until there is one or `deadline` passes (on the
  // steady clock; kNoDeadline only for a caller whose own limit never
  // expires). The deadline is looked at on every call, before anything is
  // read: a child (or a descendant left holding its pipes) that writes
  // without end cannot keep it from being reported.
  PumpEvent next(TimePoint deadline);

  bool exited() const { return exit_reported_; }
  bool output_open() const { return stdout_open_ || stderr_open_; }
  // The errno of the write to stdin that failed (EPIPE: the child closed its
  // end before taking everything), 0 while none has. Data still unwritten
  // when the pump is done gets one last write, so it is reported too.
  int stdin_error() const { return stdin_error_; }

 private:
  // Writes what the child's stdin can take now; closes it when all is
  // written or the write failed.
  void write_stdin(UniqueFd& in);
  // One read from pipe `slot` (0 stdout, 1 stderr): its bytes, or nothing
  // (nothing there yet, or the pipe ended and is closed).
  std::optional<PumpEvent> read_pipe(int slot, std::string& buffer);

  Child& child_;
  std::stop_token stop_;
  std::string stdin_data_;
  std::size_t stdin_offset_ = 0;
  std::size_t read_size_;
  bool stdout_open_;
  bool stderr_open_;
  bool exit_reported_ = false;
  bool prefer_stderr_ = false;
  int hot_slot_ = -1;  // the pipe whose last read filled the buffer
  int hot_streak_ = 0;
  int stdin_error_ = 0;
  StopEventFd wake_;  // written when the stop token fires
  std::optional<PumpEvent> wait_failure_;
  ExitWatch::Looks exit_looks_;  // where no descriptor tells the exit
};

}  // namespace tessaron::base
