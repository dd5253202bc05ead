#pragma once

// Whether a process a test started (or saw started) has ended.

#include <sys/types.h>

namespace tessaron::test {

// True when no process has the id `pid`, or only a zombie that its parent
// (the test, or whoever inherited it) has not reaped yet. Reads /proc.
bool process_gone(pid_t pid);

}  // namespace tessaron::test
