#pragma once

// The children a process started and has not reaped yet, so that its stop
// can end every one of them: those whose owner still watches them, those
// handed to the reaper, and those of work the stop abandoned.
//
//   auto admission = table.admit();     // none once the table is closed
//   ... start the child, then table.enter(record, *admission) ...
//   table.end_all(limit);               // at the stop: TERM, KILL, reap
//
// A child's id is signalled and reaped only under its record's lock, and
// never once the record says it is gone, by its owner (base::Child), the
// reaper and the stop alike: none of them can reach an id the system has
// meanwhile given to another process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "base/exit_watch.h"
#include "base/unique_fd.h"

namespace tessaron::base {

class ChildTable;

// One child started and not yet reaped.
struct LiveChild {
  LiveChild(pid_t id, bool leads_group, ExitWatch watch, ChildTable& in)
      : pid(id), group(leads_group), exit(std::move(watch)), table(in) {}

  const pid_t pid;
  const bool group;  // leads a process group of its own (group id = pid)
  // How its end is seen: its pidfd, or its id where the kernel gives none.
  const ExitWatch exit;
  ChildTable& table;

  std::mutex mu;
  // Reaped, or no longer ours to wait for: its id may be another's. Set
  // under `mu`, by retire().
  bool gone = false;
  // The raw wait status, when ChildTable::end_all() reaped it (under `mu`).
  std::optional<int> reaped_status;
  // What a child that may still run in this process's memory (started
  // sharing it, and not yet at its exec) reads and is written into: kept
  // until the child is reaped, so that nothing of it is ever reused under
  // it (under `mu`).
  std::shared_ptr<void> shared_memory;

  // Marks the child gone and takes it out of its table. The caller holds `mu`.
  void retire();
};

class ChildTable {
 public:
  // Held from before a child is started until it is entered, so that
  // end_all() finds every child started before it and none starts after.
  using Admission = std::shared_lock<std::shared_mutex>;

  ChildTable() = default;
  ChildTable(const ChildTable&) = delete;
  ChildTable& operator=(const ChildTable&) = delete;

  // Leave to start a child; none once end_all() has closed the table.
  std::optional<Admission> admit();
  // Enters a child started under `admission`.
  void enter(std::shared_ptr<LiveChild> child, const Admission& admission);

  // Closes the table (no child is admitted from then on) and ends every
  // child in it as a time-out ends a run: SIGTERM to its group, SIGKILL to
  // the child and to its group. Then waits, until `limit` has passed, for
  // each to exit, and reaps those that did; their owners learn the status
  // from the record. Returns how many were still not reaped when the limit
  // passed (0 unless a child cannot die: the kill signal is not waited out).
  // The limit is counted once, from the first call: a later one (a stop
  // that ends the children, then the end of the process by its signal)
  // waits no later than the first call's limit, so a child that cannot die
  // is waited for once. Thread-safe.
  std::size_t end_all(std::chrono::milliseconds limit);

  // The moment end_all() waits until at the latest, fixed by its first
  // call; none before it.
  std::optional<std::chrono::steady_clock::time_point> ends_by() const;

  // Children started and not yet gone.
  std::size_t size() const;

  // How many children have gone (been reaped, or let go) so far: a count
  // that only grows. Taken before a start, it tells wait_for_one_gone()
  // which ends are new.
  std::uint64_t gone_so_far() const;

  // Waits until a child goes after `seen` (gone_so_far() taken earlier),
  // `until` passes or `stop` is asked: true when one went. A reaped child
  // gives back its process slot, so a start refused one (EAGAIN) may
  // succeed after it. False at once where no child is in the table (none
  // of this process's can give one back) and none went since `seen`.
  bool wait_for_one_gone(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                         std::stop_token stop) const;

 private:
  friend struct LiveChild;
  void remove(const LiveChild& child);

  mutable std::shared_mutex admit_mu_;  // exclusive while end_all() closes the table
  bool closed_ = false;                 // under admit_mu_
  // end_all()'s bound, fixed by its first call (under admit_mu_).
  std::optional<std::chrono::steady_clock::time_point> ends_by_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<LiveChild>> children_;  // under mu_
  std::uint64_t gone_ = 0;                            // under mu_
  mutable std::condition_variable_any went_;          // told when gone_ grows
};

// Whether the child of `record` is still started and not reaped: it runs,
// or it cannot end yet (killed, stuck in the kernel), or it has exited and
// its reaper has not reaped it yet. False once it is gone, or its record is.
bool still_unreaped(const std::weak_ptr<LiveChild>& record);

// The table every child of this process is entered in unless its spawn names
// another. Lives as long as the process.
ChildTable& process_children();

}  // namespace tessaron::base
