#pragma once

// Writing a whole buffer to a file descriptor.

#include <string_view>

#include "base/atomic_file.h"

namespace tessaron::base {

// Writes every byte of `data` to `fd` through `ops.write`, retrying after
// EINTR and after a partial write. Returns 0, or the errno of the write that
// failed (EIO when the descriptor accepts nothing: a regular file never
// accepts zero bytes of a non-empty write, so the loop must not spin on it).
// Blocks while the descriptor does. A write to a pipe whose reader is gone
// fails with EPIPE (the process is expected to ignore SIGPIPE). Thread-safe
// as far as `ops` is; two calls on one descriptor may interleave their
// pieces.
int write_all(int fd, std::string_view data, FileOps& ops = posix_file_ops());

}  // namespace tessaron::base
