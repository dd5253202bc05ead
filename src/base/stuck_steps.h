#pragma once

// The ledger of steps left running after their call was answered: a step
// stuck in the kernel (a lookup, an open or a read on a mount that stops
// answering) is answered from outside at its call's time-out or cancel,
// but its thread, the descriptors it opened and the input it holds stay
// until the kernel lets it go. The ledger bounds what such steps hold: a
// new step is refused at once, before it runs, when the steps already left
// running on its place, or in all, hold what the limits allow. Healthy
// calls (those whose steps end) hold nothing here, so they keep running
// while one place does not answer.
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
  // Steps left running in all: each holds its thread and what it opened.
  std::size_t steps = 32;
  // Of them, steps left running on one place.
  std::size_t per_place = 8;
  // The input they hold, in bytes.
  std::size_t bytes = std::size_t{256} << 20;

  // The limits where this process runs, taken from what it may have: a
  // step's share of the descriptor table (RLIMIT_NOFILE / 32), of the
  // process slots (RLIMIT_NPROC / 8, where finite), between 4 and 256;
  // per place a quarter of that (at least 2); bytes an eighth of the
  // address space (RLIMIT_AS, where finite) and of the memory free now,
  // at most 256 MiB.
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
  // when the steps left running on its place number per_place, or in all
  // number `steps` or hold more than `bytes` with this one's, the refusal:
  //   "{place} does not answer: {n} earlier calls there are still waiting
  //    for the system; none is started there until they end"
  //   "too many calls are still waiting for places that do not answer
  //    ({place}, ...); none is started until they end"
  // While no step is left running this reads nothing.
  Result<std::shared_ptr<Ticket>, std::string> enter(const std::string& path, std::size_t bytes);

  // The step's caller was answered while the step ran on: until it ends it
  // counts against the limits. Nothing once it ended.
  void left_running(const std::shared_ptr<Ticket>& ticket);

  // The step returned (or threw). Call once, from the step's thread.
  void ended(const std::shared_ptr<Ticket>& ticket);

  // What the steps left running hold now.
  struct Held {
    std::size_t steps = 0;
    std::size_t bytes = 0;
  };
  Held held() const;

 private:
  std::function<std::string(const std::string&)> place_of_;
  mutable std::mutex mu_;
  StuckLimits limits_;                          // under mu_
  std::vector<std::shared_ptr<Ticket>> stuck_;  // under mu_
  std::size_t stuck_bytes_ = 0;                 // under mu_
};

}  // namespace tessaron::base
