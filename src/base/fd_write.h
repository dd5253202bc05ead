#pragma once

// Writing a whole buffer to a file descriptor.

#include <atomic>
#include <cstdint>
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
// pieces. Where `written` is given, each write's bytes are added to it as
// the descriptor takes them (a reader watching a slow peer sees progress
// within a long buffer).
int write_all(int fd, std::string_view data, FileOps& ops = posix_file_ops(),
              std::atomic<std::uint64_t>* written = nullptr);

}  // namespace tessaron::base
