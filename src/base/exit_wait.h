#pragma once

// Inside the spawner (base/spawn.h): the wait for a child's end, and the
// reading of the status it ended with.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <stop_token>

#include "base/child.h"
#include "base/child_ops.h"
#include "base/exit_watch.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// What a bounded wait for a child's exit came to.
enum class ExitWait { kExited, kDeadline, kStopped, kFailed };

// Waits until `watch` says the child exited, `stop` fires or `deadline`
// passes, through `ops`. An exit already there wins over a stop or a
// deadline already passed. kFailed leaves errno set.
ExitWait wait_for_exit(ChildOps& ops, const ExitWatch& watch, SteadyTime deadline,
                       const std::stop_token& stop);

// Converts a waitid report into the raw status waitpid would give.
ExitStatus status_from(const siginfo_t& info);

}  // namespace tessaron::base
