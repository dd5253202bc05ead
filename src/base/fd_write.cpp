/*
 * Offers the descriptor what is left of the buffer until nothing is, so an empty buffer gives 0
 * without a write.
 */
#include "base/fd_write.h"

#include <cerrno>

namespace tessaron::base {

int write_all(int fd, std::string_view data, FileOps& ops, std::atomic<std::uint64_t>* written) {
  while (!data.empty()) {
    const ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    if (written != nullptr) written->fetch_add(static_cast<std::uint64_t>(n));
    // If 4 of 10 bytes were taken, the next round offers the last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace tessaron::base
