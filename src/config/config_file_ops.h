#pragma once

// The file system calls of the configuration store, as a seam: tests derive
// from it and make any one call fail (tests run as root, where permission
// bits change nothing). It extends the calls of the atomic file replacement,
// which the store runs through the same object.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/atomic_file.h"

namespace tessaron::config {

// Every member behaves like the POSIX call of the same name (-1 and errno on
// failure); the defaults make that call.
class ConfigFileOps : public base::FileOps {
 public:
  virtual int stat(const char* path, struct stat* out);
  virtual ssize_t read(int fd, void* data, std::size_t size);
  virtual ssize_t readlink(const char* path, char* buffer, std::size_t size);
  virtual int flock(int fd, int operation);
};

// The plain POSIX calls. Stateless and thread-safe.
ConfigFileOps& posix_config_file_ops();

// Appends to `out` what `fd` holds from its position to its end, through
// `ops.read` (EINTR retried). Returns 0 or the errno of the failed read.
int read_to_end(ConfigFileOps& ops, int fd, std::string& out);

}  // namespace tessaron::config
