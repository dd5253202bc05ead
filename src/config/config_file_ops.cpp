/*
 * Forwards the store's extra file calls to POSIX and builds a whole-file read on top of them,
 * going through the ops object so that a derived class can replace each read.
 */
#include "config/config_file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tessaron::config {

int ConfigFileOps::stat(const char* path, struct stat* out) { return ::stat(path, out); }
ssize_t ConfigFileOps::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t ConfigFileOps::readlink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}
int ConfigFileOps::flock(int fd, int operation) { return ::flock(fd, operation); }

ConfigFileOps& posix_config_file_ops() {
  static ConfigFileOps ops;
  return ops;
}

int read_to_end(ConfigFileOps& ops, int fd, std::string& out) {
  char buffer[16384];
  while (true) {
    const ssize_t n = ops.read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read before it gives data is no failure.
      if (errno == EINTR) continue;
      // Bytes from earlier reads stay in `out`, so on failure it may hold part of the file.
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tessaron::config
