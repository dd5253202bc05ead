#pragma once

// The ledger of steps that may be stuck in the kernel (a lookup, an open or
// a read on a mount that stops answering): each is answered from outside at
// its call's time-out or cancel, but its thread, the descriptors it opened
// and the input it holds stay until the kernel lets it go. The ledger
// bounds what such steps hold: a new step is refused at once, before it
// runs, when the steps left running on its place after their call was
// answered, or the steps running in all (answered or not), or the input
// the answered ones hold, reach what the limits allow. Healthy calls end
// their steps, so they keep running while one place does not answer.
//
// A place is the mount a step's path lies on (mount_point_of: read from
// /proc/self/mountinfo, which never waits on the mount itself), compared as
// text: a path that reaches a mount through a link counts where its text
// lies.
//
//   auto ticket = ledger.enter(path, bytes);
//   if (!ticket) return refuse(ticket.error());   // names the place
//   ... the step runs; its caller stops waiting: ledger.left_running(*ticket)
//   ... the step returns: ledger.ended(*ticket)
//
// Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace tessaron::base {

// What steps left running may hold.
struct StuckLimits {
  // Steps running in all, answered or not: each holds its thread and what
  // it opened.
  std::size_t steps = 128;
  // Steps left running on one place after their call was answered.
  std::size_t per_place = 8;
  // The input the answered ones hold, in bytes.
  std::size_t bytes = std::size_t{256} << 20;

  // The limits where this process runs, taken from what it may have:
  // `steps` an eighth of the descriptor table (RLIMIT_NOFILE), and a
  // quarter of the process slots (RLIMIT_NPROC) where finite, between 16
  // and 1024; `per_place` RLIMIT_NOFILE / 128, between 2 and 64; `bytes`
  // an eighth of the address space (RLIMIT_AS, where finite) and of the
  // memory free now, at most 256 MiB.
  static StuckLimits here();
};

// The mount point that holds `path` (absolute, compared lexically after
// "." and ".." are folded), by /proc/self/mountinfo; where that cannot be
// read, the folder that holds `path`. Touches nothing below the mount.
std::string mount_point_of(const std::string& path);

class StuckSteps {
 public:
  // One step, entered.
  struct Ticket;

  // `place_of` gives the place of a path (mount_point_of unless a test
  // gives its own).
  explicit StuckSteps(StuckLimits limits,
                      std::function<std::string(const std::string&)> place_of = mount_point_of);
  StuckSteps(const StuckSteps&) = delete;
  StuckSteps& operator=(const StuckSteps&) = delete;

  // The process's ledger, with StuckLimits::here(). Never destroyed: steps
  // let go at the process's end still report to it.
  static StuckSteps& process_wide();

  // Replaces the limits (steps already left running stay). For a test that
  // needs a small limit; it puts the old ones back.
  void set_limits(StuckLimits limits);
  StuckLimits limits() const;

  // A step of a call on `path` whose input holds `bytes`: its ticket; or,
  // when the steps left running on its place number per_place, the steps
  // running there (answered or not) half of `steps`, the steps running in
  // all number `steps`, or the ones left running hold more than `bytes`
  // with this one's, the refusal:
  //   "{place} does not answer: {n} earlier calls there are still waiting
  //    for the system; none is started there until they end"
  //   "too many calls are still waiting for places that do not answer
  //    ({place}, ...); none is started until they end"
  // While no step is left running and fewer than half of `steps` run, this
  // reads nothing. The places named are those of the steps left running, else
  // those where most steps run.
  Result<std::shared_ptr<Ticket>, std::string> enter(const std::string& path, std::size_t bytes);

  // The step's caller was answered while the step ran on: until it ends it
  // counts against the limits. Nothing once it ended.
  void left_running(const std::shared_ptr<Ticket>& ticket);

  // The step returned (or threw), or never ran. Call once.
  void ended(const std::shared_ptr<Ticket>& ticket);

  // What the steps left running hold now, and how many run in all.
  struct Held {
    std::size_t steps = 0;
    std::size_t bytes = 0;
    std::size_t running = 0;
  };
  Held held() const;

 private:
  // Gives every running step its place (read outside the lock).
  void place_running();

  std::function<std::string(const std::string&)> place_of_;
  mutable std::mutex mu_;
  StuckLimits limits_;                            // under mu_
  std::vector<std::shared_ptr<Ticket>> running_;  // under mu_: entered, not ended
  std::vector<std::shared_ptr<Ticket>> stuck_;    // under mu_: of them, left running
  std::size_t stuck_bytes_ = 0;                   // under mu_
};

}  // namespace tessaron::base
