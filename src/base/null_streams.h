#pragma once

// What a child gets for a stream that leads nowhere: /dev/null, or where
// that cannot be opened (a minimal container's /dev without it, a /dev
// mounted nodev, a device the process may not open) or is not the null
// device (a writable /dev without it, where a shell's `>/dev/null` made a
// regular file that keeps what is written and hands it to the next
// reader; a FIFO, whose open would wait for another process), a stand-in
// that behaves the same for the child:
//   - an input at its end: the reading end of a pipe whose writing end is
//     closed, so every read gives end of file at once;
//   - an output that drops what is written: the writing end of a pipe whose
//     reading end this process reads and drops, on one thread of its own,
//     until every writer (the child and whatever it left running) closed
//     it. A write never fails and never blocks for long, as on /dev/null.
// The program's own descriptors 0-2 have another stand-in
// (base/standard_descriptors.h): they must fail as a closed descriptor
// does, where a child's null stream must work.

#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// The calls through which the null streams are had, as a seam: tests
// derive from it to make the null device fail to open, or open as another
// file, and the pipes fail. Each behaves like the POSIX call of the same
// name (-1 and errno on failure); the defaults make that call. The
// spawner's seam (base/spawn.h, ChildOps) is one. Implementations must be
// thread-safe.
class NullStreamOps {
 public:
  virtual ~NullStreamOps() = default;
  // The opening of the null device, once it was seen to be one.
  virtual int open(const char* path, int flags);
  // The stand-ins' pipes (and, for the spawner, every pipe of a spawn).
  virtual int pipe2(int fds[2], int flags);
};

// The plain POSIX calls. Stateless and thread-safe.
NullStreamOps& posix_null_stream_ops();

// Whether `fd` is the null device itself: a character device 1:3.
bool is_null_device(int fd);

// /dev/null opened through `ops.open` with `flags` (an access mode, and
// O_CLOEXEC where wanted), only where the null device stands at that name;
// else why not: ENODEV where something else stands there (a FIFO, a
// regular file, a folder, another device, or a link to one of them), the
// errno of the look or of the open otherwise.
// Never waits on what stands at the name: what the name leads to is looked
// at first (links followed) and only the null device is opened, without
// blocking; the descriptor is judged again once held, so that a FIFO
// swapped in between is neither waited on nor kept. The descriptor
// returned blocks as the device does. Thread-safe.
Result<UniqueFd, int> open_null_device(int flags, NullStreamOps& ops = posix_null_stream_ops());

// A descriptor (close-on-exec) from which every read gives end of file:
// open_null_device for reading, else the stand-in above (its pipe from
// `ops.pipe2`). When neither can be had: an error whose code is the pipe's
// and whose message names /dev/null and why it could not be opened
// ("cannot open /dev/null (No such file or directory), nor make a
// stand-in for it: Too many open files"; ENODEV where it is not the null
// device). Thread-safe.
Result<UniqueFd, OsError> null_input(NullStreamOps& ops = posix_null_stream_ops());

// A descriptor (close-on-exec) that takes every write and keeps nothing:
// open_null_device for writing, else the stand-in above. When neither can
// be had (no pipe, or no thread to drain it), an error as for null_input.
// Thread-safe.
Result<UniqueFd, OsError> null_output(NullStreamOps& ops = posix_null_stream_ops());

}  // namespace tessaron::base
