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
//     base::write_standard(STDERR_FILENO, line);  // EBADF if closed at start
//   }

#include <string_view>

#include "base/unique_fd.h"

namespace tessaron::base {

// Holds each of the descriptors 0, 1 and 2 that is closed with a
// descriptor of its own (inherited by children), and remembers which were
// closed: /dev/null (read and write) where it opens as the null device,
// else a stand-in on which every read and write fails with EBADF
// (closed_stand_in's kind).
// When neither can be had, nothing further is opened: the process writes
// "tessaron: cannot hold descriptor <n>, closed at start: <errno text>" to
// descriptor 2 when that one is open, and ends at once with status 1. Call
// it first in main, before anything opens a file or starts a thread; a
// second call does nothing.
void open_standard_descriptors();

// The same with the opens made by `open` (as open(2): a descriptor, or -1
// and errno), so that tests meet a system without /dev/null, or one that
// refuses every open.
using HoldingOpen = int (*)(const char* path, int flags);
void open_standard_descriptors(HoldingOpen open);

// Whether descriptor `fd` (0, 1 or 2) was closed when
// open_standard_descriptors() ran: a write to it, or a read, must then fail
// with EBADF as it would have, even though another file now holds its
// number. False for any other `fd`, and before that call.
bool closed_at_start(int fd);

// Every write of this process to standard output or error goes through
// here: all of `text` to `fd` (1 or 2), as base::write_all, or EBADF at
// once when `fd` was closed at start. 0 or the errno of the write that
// failed.
int write_standard(int fd, std::string_view text);

// A new descriptor (close-on-exec, 3 or above) that stands for a closed
// one: it refers to no file's contents, so every read and write on it fails
// with EBADF. Invalid (errno set) when even that cannot be opened.
UniqueFd closed_stand_in();

}  // namespace tessaron::base
