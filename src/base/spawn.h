#pragma once

// Child processes: the one way this runtime starts a program, and the one
// way it waits on one.
//
//   auto child = base::Child::spawn({.program = "sh", .args = {"-c", "echo hi"}}, bounds);
//   base::ChildPump pump(*child, stop);
//   for (auto ev = pump.next(deadline); ev.kind != PumpEvent::Kind::kDone; ...)
//
// Every wait on a child is bounded by construction: Child::wait and
// run_and_collect take a ChildWait (a deadline and a stop token, neither
// with a default), ChildPump takes the stop token and each next() its
// deadline, and Child::end (the kill-and-reap of a time-out, a cancel or a
// failure) waits at most a small fixed grace after the kill. There is no
// wait without a bound: a child the kernel cannot end (stuck on a mount
// that never answers) is handed to the process-wide reaper after the
// grace, and its record says so (Child::Ended::left, still_unreaped), so
// that its caller still answers at its limit plus that grace.
//
// A child starts with every signal at its default disposition and an empty
// signal mask (whatever this process ignores or blocks), with only the
// descriptors 0-2 open, optionally in a process group of its own (group id =
// its process id). Its exit is learned without reaping it (through its
// pidfd, or its id where the kernel gives no pidfd: ExitWatch), so a signal
// sent to its group can never reach a recycled id; it is reaped once,
// by `wait()`, by `end()`, by `detach()`'s reaper, by the destructor, which
// ends it (and its group) as `end()` does, or by the stop of its child table
// (base/child_table.h), which ends every child not yet reaped.
//
// Every text the spawn hands to the system (program, arguments, working
// directory, environment names and values) must be free of NUL bytes: the
// system would see only what comes before one, so such options are refused
// before anything is looked up or started.
//
// The pieces, each in a file of its own:
//   child_ops.h        the seam over the system calls (ChildOps)
//   child.h            SpawnOptions, Child: the start, the wait, the end
//   child_pump.h       ChildPump: a running child's pipes, exit and bounds
//   run_and_collect.h  run_and_collect: a run read to its end
//   find_executable.h  the PATH search
//   child_table.h      the children not yet reaped, ended at the stop
// and, inside the spawner: child_start.h (what a child reads until its
// exec, its side of the start), start_forms.h (the child made sharing this
// process's memory, or forked), report_pipe.h (a forked child's report),
// start_bounds.h (a start's bounds), exit_wait.h (the wait
// for a child's end), reaper.h (children nobody waits for any more).

#include "base/child.h"
#include "base/child_ops.h"
#include "base/child_pump.h"
#include "base/child_table.h"
#include "base/find_executable.h"
#include "base/run_and_collect.h"
