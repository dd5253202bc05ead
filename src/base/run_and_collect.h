#pragma once

// A program run to its end, both outputs gathered within bounds: the one
// loop for probes and helper runs (base/spawn.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/child.h"
#include "base/result.h"

namespace tessaron::base {

// How much of each of a child's outputs run_and_collect keeps unless told
// otherwise: the rest is read and dropped, so that a child that writes
// without end costs no more memory than this.
inline constexpr std::size_t kCollectKeep = 1024 * 1024;

// What `run_and_collect` gathered.
struct Collected {
  ExitStatus status;
  // The first `keep_at_most` bytes of each output.
  std::string out;
  std::string err;
  // Bytes read past `keep_at_most` and dropped, both outputs together.
  std::size_t dropped = 0;
  // The time-out came first: before the child exited, or (end_group_at_exit)
  // before its output was whole.
  bool timed_out = false;
  bool cancelled = false;
  // Killed at its time-out or cancellation, the child had not exited within
  // `end_grace`: it was handed to the reaper, and `status` is not its own
  // (the kill signal it was sent). `left` is its record, to learn whether
  // it still lives (still_unreaped).
  bool unreaped = false;
  std::weak_ptr<LiveChild> left{};
};

struct CollectOptions {
  std::string stdin_data{};
  // How long output is still read after the child exited while a descendant
  // keeps the pipes open (not with end_group_at_exit).
  std::chrono::milliseconds drain_after_exit{2000};
  // How much of each output is kept (Collected::out, err); what comes after
  // is read and dropped.
  std::size_t keep_at_most = kCollectKeep;
  // A child that leads a process group of its own and answers through its
  // output (a probe): once it has exited successfully its output is read to
  // its end (both pipes closed), or until `answered` finds it whole, or to
  // the time-out (then `timed_out`: the answer did not come whole in time);
  // a child that exits unsuccessfully is read no further. Then, and before
  // the child is reaped (so that the group's id cannot have been given to
  // another), its group is killed, so that nothing it left running outlives
  // it: a wrapper that runs the real program in the background and exits is
  // read until that program has answered. A descendant that left the group
  // (setsid) is not reached.
  bool end_group_at_exit = false;
  // With end_group_at_exit: told every chunk as it is read, in order (from
  // standard error or not), the bytes past `keep_at_most` too; answers
  // whether what it was told so far is already the whole answer (a
  // descendant left holding the pipes is then not waited for). It must do
  // work bounded by the chunk (and state of its own bounded in size), never
  // go over all that came before.
  std::function<bool(bool from_stderr, std::string_view chunk)> answered{};
  // How long a child killed at its time-out or cancellation is waited for
  // (Child::end). One that has not exited by then (stuck in the kernel, on
  // a mount that never answers: SIGKILL cannot end it yet) is handed to the
  // reaper, which reaps it whenever it exits, and the run answers at once
  // (`unreaped`).
  std::chrono::milliseconds end_grace = kChildEndGrace;
};

// Runs a program to its end and gathers both outputs: for probes and helper
// runs. `bounds` is the run's limit and cancel: at its deadline (then
// `timed_out`), or when its stop token fires (then `cancelled`), the child
// and its group are ended (Child::end: reaped, or after `end_grace` handed
// to the reaper); a start that has not exec'd by then (Child::spawn) counts
// the same. Fails when the spawn fails, or when reading an output or
// waiting for the child fails (the child is then ended). A child that
// leads a process group of its own has that group killed before it is
// reaped, however it ended: nothing it left running outlives the run. Its
// limit holds whatever the child does: hangs, answers, writes without end,
// leaves a child of its own behind holding the pipes, or cannot be ended;
// it returns by the deadline plus `end_grace` at the most.
Result<Collected, SpawnError> run_and_collect(const SpawnOptions& options, const ChildWait& bounds,
                                              const CollectOptions& collect = {});

}  // namespace tessaron::base
