#include "config/config_file_ops.h"

#include <unistd.h>

namespace tessaron::config {

int ConfigFileOps::stat(const char* path, struct stat* out) { return ::stat(path, out); }
ssize_t ConfigFileOps::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t ConfigFileOps::readlink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

ConfigFileOps& posix_config_file_ops() {
  static ConfigFileOps ops;
  return ops;
}

}  // namespace tessaron::config
