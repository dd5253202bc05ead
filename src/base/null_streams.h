#pragma once

// What a child gets for a stream that leads nowhere: /dev/null, or where
// that cannot be opened (a minimal container's /dev without it, a /dev
// mounted nodev, a device the process may not open) or is not the null
// device (a writable /dev without it, where a shell's `>/dev/null` made a
// regular file that keeps what is written and hands it to the next
// reader), a stand-in that behaves the same for the child:
//   - an input at its end: the reading end of a pipe whose writing end is
//     closed, so every read gives end of file at once;
//   - an output that drops what is written: the writing end of a pipe whose
//     reading end this process reads and drops, on one thread of its own,
//     until every writer (the child and whatever it left running) closed
//     it. A write never fails and never blocks for long, as on /dev/null.
// The program's own descriptors 0-2 have another stand-in
// (base/standard_descriptors.h): they must fail as a closed descriptor
// does, where a child's null stream must work.

#include "base/result.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// Whether `fd` is the null device itself: a character device 1:3.
bool is_null_device(int fd);

// A descriptor (close-on-exec) from which every read gives end of file:
// /dev/null opened for reading through `ops.open`, else the stand-in above
// (its pipe from `ops.pipe2`). When neither can be had: an error whose code
// is the pipe's and whose message names /dev/null and why it could not be
// opened ("cannot open /dev/null (No such file or directory), nor make a
// stand-in for it: Too many open files"; ENODEV where it is not the null
// device). Thread-safe.
Result<UniqueFd, OsError> null_input(ChildOps& ops = posix_child_ops());

// A descriptor (close-on-exec) that takes every write and keeps nothing:
// /dev/null opened for writing, else the stand-in above. When neither can
// be had (no pipe, or no thread to drain it), an error as for null_input.
// Thread-safe.
Result<UniqueFd, OsError> null_output(ChildOps& ops = posix_child_ops());

}  // namespace tessaron::base
