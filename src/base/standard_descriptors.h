#pragma once

// Descriptors 0, 1 and 2 as the process was started with them. A program
// started with one of them closed (`cmd 2>&-` in a script) would otherwise
// hand that number to the next file it opens — a configuration, a session
// log, the lock file — and what it then writes to standard output or error
// would land in that file.
//
//   int main() {
//     base::open_standard_descriptors();  // first, before any open or thread
//     ...
//     if (base::closed_at_start(STDOUT_FILENO)) ... // fail as a write to it would
//   }

namespace tessaron::base {

// Opens /dev/null (read and write, inherited by children) on each of the
// descriptors 0, 1 and 2 that is closed, and remembers which were. Call it
// first in main, before anything opens a file or starts a thread; a second
// call does nothing. When /dev/null cannot be opened the descriptor stays
// closed (it is still remembered as such).
void open_standard_descriptors();

// Whether descriptor `fd` (0, 1 or 2) was closed when
// open_standard_descriptors() ran: a write to it, or a read, must then fail
// with EBADF as it would have, even though /dev/null now holds its number.
// False for any other `fd`, and before that call.
bool closed_at_start(int fd);

}  // namespace tessaron::base
