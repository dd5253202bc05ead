#pragma once

// Writing a whole buffer to a file descriptor.

#include <string_view>

namespace tessaron::base {

// Writes every byte of `data` to `fd`, retrying after EINTR and after a
// partial write. Returns 0, or the errno of the write that failed (EIO when
// the descriptor accepts nothing). Blocks while the descriptor does. A write
// to a pipe whose reader is gone fails with EPIPE (the process is expected to
// ignore SIGPIPE). Thread-safe; two calls on one descriptor may interleave
// their pieces.
int write_all(int fd, std::string_view data);

}  // namespace tessaron::base
