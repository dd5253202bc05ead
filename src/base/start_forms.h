#pragma once

// Inside the spawner (base/spawn.h): the forms a child is made in.
//
// - Sharing this process's memory (clone_in_memory): CLONE_VM on a stack of
//   its own, as vfork makes a child but without holding the thread; the
//   caller waits for its exec on the word the kernel clears when the child
//   leaves this memory (wait_to_leave), and the child's errno of a step
//   that failed is a word of its ChildStart.
// - Forked (fork_child): where the first cannot be had; the child reports
//   through a pipe (report_pipe.h).

#include <sys/types.h>

#include "base/child_start.h"
#include "base/result.h"
#include "base/start_bounds.h"

namespace tessaron::base {

// What a making of a child gave: its id and the descriptor of its end that
// came with it (-1 where none did), or the errno that refused it (pid -1).
struct MadeChild {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

// Whether a child can be made sharing this process's memory at all: not
// under the thread sanitizer (it must see every process as such), nor
// under valgrind (its machine takes such a clone for a thread's and
// refuses it). Decided once per process.
bool start_can_share_memory();

// Makes the child of `state` sharing this process's memory, on
// `state.stack` (made), with its pidfd (CLONE_PIDFD: -1 where the kernel
// wrote none, as one before 5.2 does) and the kernel's word
// `state.in_memory` (CLONE_CHILD_CLEARTID), through `state.ops`; where the
// clone with CLONE_PIDFD is refused (EINVAL, ENOSYS, EPERM: a filter), made
// without it. The caller has every signal blocked.
MadeChild clone_in_memory(ChildStart& state);

// Waits within `start` until the child of `state` no longer shares this
// process's memory (its exec, or its end): 0, or ETIMEDOUT or ECANCELED at
// the bounds (`StartBounds::cut`). No descriptor: the kernel's word and a
// futex.
int wait_to_leave(ChildStart& state, const StartBounds& start);

// Forks a child that makes `setup`'s steps and starts its program, where
// it cannot be made sharing this process's memory; the pid, or the errno
// of the fork. Every signal is blocked on this thread meanwhile, so that
// no handler of this process runs in the child before it has set them all
// back to their defaults.
Result<pid_t, int> fork_child(const ChildSetup& setup, char* const argv[], char* const envp[],
                              ChildOps& ops);

}  // namespace tessaron::base
