#pragma once

// What a process inherits of signals from whoever started it, set back to
// what the runtime relies on. A host (or a shell) may start the runtime
// with SIGCHLD ignored, which makes the kernel reap every child at its exit
// so that no wait of the runtime ever finds one ("No child processes"), or
// with signals blocked, which the runtime's own waits and its one-shot
// commands would never see.

namespace tessaron::base {

// Sets SIGCHLD back to its default disposition (the kernel keeps an exited
// child for its parent's wait) without SA_NOCLDWAIT, and empties the calling
// thread's signal mask. Called first in main, before any thread starts, so
// that every thread inherits the empty mask (block_termination_signals then
// blocks what the signal watch takes). Other inherited dispositions are
// kept: an ignored SIGHUP or SIGINT (nohup, a background job) stays
// ignored, and SIGPIPE is the program's own choice. Children get every
// disposition at its default and an empty mask from base::Child::spawn,
// whatever this process holds. Never fails (a call the system refuses
// leaves that one as it was).
void reset_inherited_signals();

}  // namespace tessaron::base
