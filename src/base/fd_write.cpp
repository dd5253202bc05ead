#include "base/fd_write.h"

#include <cerrno>

namespace tessaron::base {

int write_all(int fd, std::string_view data, FileOps& ops) {
  while (!data.empty()) {
    const ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace tessaron::base
