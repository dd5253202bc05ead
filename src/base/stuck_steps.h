#pragma once

// The ledger of steps that may be stuck in the kernel (a lookup, an open or
// a read on a mount that stops answering): each is answered from outside at
// its call's time-out or cancel, but its thread, the descriptors it opened
// and the input it holds stay until the kernel lets it go. The ledger
// bounds what such steps hold.
//
// Its rule:
// - A step is stuck once its call was answered (time-out or cancel) while
//   the step still runs; steps whose callers still wait are never stuck,
//   however many run, and never make another call refused.
// - A stuck step is filed under the place where it waits: the device of
//   the object its thread's system call waits on (the descriptor it names,
//   or the deepest part of the path it names that the kernel resolves from
//   its caches alone), known by its identity (st_dev), never by a path's
//   text. A link to a dead mount files the step under that mount.
// - A new step is refused before it runs when the stuck steps filed under
//   its own place number `per_place` and no step there was answered within
//   kAnsweredLately (a place that answers late is slow, not dead), or when
//   the stuck steps in all number `steps` or hold more than `bytes` of
//   input with its own. A refused place is open again once one of its
//   stuck steps ends (it answered).
// - While no step is stuck the ledger reads nothing.
//
// - What a stuck step holds is its input (the bytes entered with it) and
//   what it took while it ran and still holds (HeldByStep: a write's old
//   bytes, read to be put back).
//
//   auto ticket = ledger.enter(path, bytes);
//   if (!ticket) return refuse(ticket.error());   // names the place
//   const auto here = ledger.runs_here(*ticket);   // on the step's thread
//   ... the step runs; its caller stops waiting: ledger.left_running(*ticket)
//   ... the step returns: ledger.ended(*ticket)
//
// Thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tessaron::base {

// How long a place counts as answering after a step there ended.
inline constexpr Duration kAnsweredLately = std::chrono::seconds(5);

// What steps left running may hold.
struct StuckLimits {
  // Stuck steps in all: each holds its thread and what it opened.
  std::size_t steps = 128;
  // Stuck steps on one place that does not answer.
  std::size_t per_place = 8;
  // The input the stuck ones hold, in bytes.
  std::size_t bytes = std::size_t{256} << 20;

  // What a process may have, for the limits (none: not limited).
  struct Resources {
    std::size_t descriptors = 1024;              // RLIMIT_NOFILE's soft limit
    std::optional<std::size_t> slots{};          // RLIMIT_NPROC's
    std::optional<std::size_t> pids_room{};      // pids_group_room()
    std::optional<std::size_t> address_space{};  // RLIMIT_AS's
    std::optional<std::size_t> free_memory{};    // bytes free now
    // This process's, now.
    static Resources here();
  };

  // The limits for `resources`: `steps` an eighth of the descriptor table,
  // and a quarter of the process slots where finite, between 16 and 1024,
  // and at most a quarter of the room left in the pids group (at least 2);
  // `per_place` a 128th of the descriptor table, between 2 and 64, and at
  // most half of `steps` (at least 1), so that one place that does not
  // answer is refused before it holds all the ledger allows and calls
  // elsewhere still run; `bytes` an eighth of the address space and of the
  // memory free, at most 256 MiB.
  static StuckLimits of(const Resources& resources);
  // The limits where this process runs: of(Resources::here()).
  static StuckLimits here();
};

// The processes and threads the pids groups this process lies in have
// room for now (/proc/self/cgroup, then pids.max less pids.current of
// that group and of each parent, under `root`, where the cgroup file
// systems lie; the least of them); none where no group limits it or it
// cannot be read.
std::optional<std::size_t> pids_group_room(const std::string& root = "/sys/fs/cgroup");

// A place steps wait on: a device, by its identity, and the mount point
// that names it in texts. An unknown place (device 0, no mount) is never
// refused on its own.
struct StuckPlace {
  dev_t device = 0;
  std::string mount;
  bool known() const { return !mount.empty(); }
};

// The place of what `dirfd` and `path` name (AT_FDCWD: the working folder),
// as far as the kernel resolves it from its caches (openat2 with
// RESOLVE_CACHED, from the whole path back to its first part): the mount
// of the deepest object so reached, learned from its descriptor
// (/proc/self/fdinfo's mnt_id and the mount table). Never waits on a file
// system. Unknown where the kernel cannot resolve so (before Linux 5.12).
// A link whose access time the kernel would have to write when followed
// (relatime: not followed since it changed, or not for a day) is not
// resolved from the caches: its folder is the deepest object reached. A
// step's own lookup writes it, so a link a stuck step went through leads
// to where the step waits.
StuckPlace cached_place(int dirfd, const std::string& path);

// Where the thread `tid` of this process waits: the object its system
// call names (/proc/self/task/{tid}/syscall: the descriptor of a read,
// a listing or a status, the folder and path of an open or a lookup, the
// path read from the thread's own memory), as cached_place finds it.
// Nothing where the thread is in no such call (or the kernel does not
// say).
std::optional<StuckPlace> place_where_waits(pid_t tid);

// How the ledger learns places: the place of a call's path (cached_place
// by default), and where a stuck step's thread waits (place_where_waits).
struct StuckPlaces {
  std::function<StuckPlace(const std::string& path)> of_path;
  std::function<std::optional<StuckPlace>(pid_t tid)> where_waits;
  static StuckPlaces kernels();
};

class StuckSteps {
 public:
  // One step, entered.
  struct Ticket;

  explicit StuckSteps(StuckLimits limits, StuckPlaces places = StuckPlaces::kernels(),
                      const Clock& clock = real_clock());
  StuckSteps(const StuckSteps&) = delete;
  StuckSteps& operator=(const StuckSteps&) = delete;

  // The process's ledger, with StuckLimits::here(). Never destroyed: steps
  // let go at the process's end still report to it.
  static StuckSteps& process_wide();

  // Replaces the limits (steps already stuck stay). For a test that needs
  // a small limit; it puts the old ones back.
  void set_limits(StuckLimits limits);
  StuckLimits limits() const;

  // A step of a call on `path` whose input holds `bytes`: its ticket; or,
  // as the header's rule says, the refusal:
  //   "{mount} does not answer: {n} earlier calls there are still waiting
  //    for the system; none is started there until they end"
  //   "too many calls are still waiting for places that do not answer
  //    ({mount}, ...); none is started until they end"
  // (the mounts of the stuck steps, each once). While no step is stuck
  // this reads nothing.
  Result<std::shared_ptr<Ticket>, std::string> enter(const std::string& path, std::size_t bytes);

  // Where a step runs, for as long as it lives (on the step's thread,
  // around the step): the thread's step before it comes back when it goes.
  class RunsHere {
   public:
    RunsHere(StuckSteps& ledger, std::shared_ptr<Ticket> ticket);
    ~RunsHere();
    RunsHere(const RunsHere&) = delete;
    RunsHere& operator=(const RunsHere&) = delete;

   private:
    std::shared_ptr<Ticket> ticket_;
    StuckSteps* outer_ledger_;
    Ticket* outer_ticket_;
  };

  // The step runs on the calling thread until what this gives back goes:
  // where it waits is asked of this thread if its caller stops waiting,
  // and what it takes there (HeldByStep) is counted with it.
  [[nodiscard]] RunsHere runs_here(const std::shared_ptr<Ticket>& ticket);

  // The step's caller was answered while the step ran on: until it ends it
  // is stuck, filed where its thread waits now (else where its path
  // leads). Nothing once it ended.
  void left_running(const std::shared_ptr<Ticket>& ticket);

  // The step returned (or threw), or never ran: its place answered. Call
  // once.
  void ended(const std::shared_ptr<Ticket>& ticket);

  // A program's start cut by its caller's bounds while its child is not
  // yet at its exec (ETIMEDOUT, ECANCELED: stuck on a mount that never
  // answers): stuck from now until what this gives back goes (kept with
  // the child's record, which holds its pidfd and `held`, until it is
  // reaped), filed where `program` leads. Counted against `steps` like any
  // stuck step; never refused, the start was made.
  std::shared_ptr<void> start_left_running(std::shared_ptr<void> held, const std::string& program);

  // The stuck steps and what they hold, and how many steps run in all.
  struct Held {
    std::size_t steps = 0;
    std::size_t bytes = 0;
    std::size_t running = 0;
  };
  Held held() const;

  // The place a stuck step is filed under (unknown for one not stuck).
  StuckPlace filed_under(const std::shared_ptr<Ticket>& ticket) const;

 private:
  friend class HeldByStep;
  bool answered_lately(const StuckPlace& place) const;  // under mu_
  // `bytes` more (or fewer) held by the step of `ticket`.
  void holds(Ticket& ticket, std::size_t bytes, bool more);

  StuckPlaces places_;
  const Clock& clock_;
  mutable std::mutex mu_;
  StuckLimits limits_;                          // under mu_
  std::size_t running_ = 0;                     // under mu_: entered, not ended
  std::vector<std::shared_ptr<Ticket>> stuck_;  // under mu_: left running, not ended
  std::size_t stuck_bytes_ = 0;                 // under mu_
  struct Answered {
    std::string mount;
    SteadyTime at;
  };
  std::map<dev_t, Answered> answered_;  // under mu_: the last end of a step there
};

// Memory the step running on this thread (StuckSteps::runs_here) takes
// beyond its input, for as long as this lives: counted with the step, so
// that a step left running while it holds it is charged for it. Made
// before the memory is taken and let go after it is; on a thread that
// runs no step it counts nothing. Not copied, not moved: it stays on the
// thread it was made on.
class HeldByStep {
 public:
  explicit HeldByStep(std::size_t bytes);
  ~HeldByStep();
  HeldByStep(const HeldByStep&) = delete;
  HeldByStep& operator=(const HeldByStep&) = delete;

 private:
  StuckSteps* ledger_ = nullptr;
  StuckSteps::Ticket* ticket_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace tessaron::base
