#pragma once

// How a child's end is watched: through the descriptor the kernel gives for
// it (a pidfd, readable once the child has exited), or where the kernel gives
// none (before 5.3 no pidfd_open, before 5.2 no CLONE_PIDFD; a filter's
// refusal; valgrind) through the child's own id while it is unreaped:
// waitid(P_PID, id, WEXITED | WNOHANG | WNOWAIT) asks of that child alone,
// and reaps nothing, so the id stays the child's until its owner reaps it.
// Every wait on a child's end polls through ExitWatch::poll, whichever form
// it is: a caller cannot leave out the form without a descriptor.

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>

#include "base/child_ops.h"
#include "base/unique_fd.h"

namespace tessaron::base {

class ExitWatch {
 public:
  static constexpr std::chrono::milliseconds kFirstLook{1};
  static constexpr std::chrono::milliseconds kLongestLook{50};

  // How long a poll waits at most for an end no descriptor tells: first
  // kFirstLook, then twice as long after each such wait that ran out with
  // nothing, at most kLongestLook. One per wait.
  class Looks {
   public:
    int pause_ms() const { return static_cast<int>(pause_.count()); }
    void grow() { pause_ = std::min(pause_ * 2, kLongestLook); }

   private:
    std::chrono::milliseconds pause_ = kFirstLook;
  };

  // Watched through `pidfd`, the child's descriptor.
  static ExitWatch by_descriptor(pid_t pid, UniqueFd pidfd);
  // Watched through the child's id: the kernel gives no descriptor.
  static ExitWatch by_id(pid_t pid);

  ExitWatch(ExitWatch&&) = default;
  ExitWatch& operator=(ExitWatch&&) = default;

  bool has_descriptor() const { return pidfd_.valid(); }

  // One poll(2) of `fds` (`count` of them) through `ops`, with this
  // child's end in `fds[exit_slot]`, which this fills (the caller's own
  // descriptors in the other slots): its revents is POLLIN once the child
  // has exited, or is no longer this process's to wait for (ECHILD; the
  // caller's own look then says so). Without a descriptor the poll waits at
  // most `looks`' pause, and the kernel is asked by id after every poll,
  // so that an exit already there wins over a deadline or a stop as a
  // readable descriptor does. What poll(2) answers (-1 and errno), counting
  // the exit slot.
  int poll(ChildOps& ops, pollfd* fds, nfds_t count, nfds_t exit_slot, int timeout_ms,
           Looks& looks) const;

  // The descriptor to poll for the end (a set of many: the reaper), or -1
  // where there is none: ask ended_by_id() then, at most every kLongestLook.
  int descriptor() const { return pidfd_.valid() ? pidfd_.get() : -1; }
  // Whether the kernel says the child has exited (or is not ours): the look
  // by id, which reaps nothing.
  bool ended_by_id(ChildOps& ops) const;

 private:
  ExitWatch(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  UniqueFd pidfd_;
};

}  // namespace tessaron::base
