#pragma once

// Whether a process a test started (or saw started) has ended, and whether
// it has been reaped too.

#include <sys/types.h>

namespace tessaron::test {

// True when no process has the id `pid`, or only a zombie that its parent
// (the test, or whoever inherited it) has not reaped yet. Reads /proc.
bool process_gone(pid_t pid);

// True when no process has the id `pid`, not even a zombie: it has ended
// and its parent has reaped it.
bool process_reaped(pid_t pid);

}  // namespace tessaron::test
