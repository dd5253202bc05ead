/*
 * Flushes a directory through FileOps, by descriptor or by path, and turns the outcome into 0 or
 * an errno, with a file system that offers no such flush counted as success.
 */
#include "base/directory_flush.h"

#include <fcntl.h>

#include <cerrno>

#include "base/missing_calls.h"

namespace tessaron::base {
namespace {

int fsync_retrying(FileOps& ops, int fd) {
  int rc;
  do {
    rc = ops.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int judged(int error) { return directory_flush_not_offered(error) ? 0 : error; }

}  // namespace

bool directory_flush_not_offered(int error) { return call_not_offered(error); }

int flush_directory(FileOps& ops, int dir_fd) {
  const int error = fsync_retrying(ops, dir_fd);
  // fsync answers EBADF for an O_PATH descriptor, yet openat can still start from one, so "."
  // reaches the same directory without its path.
  if (error != EBADF) return judged(error);
  const int readable = ops.openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (readable < 0) return errno == EACCES ? 0 : errno;
  // The result is kept as a value before the close, which may overwrite errno.
  const int flushed = fsync_retrying(ops, readable);
  ops.close(readable);
  return judged(flushed);
}

int flush_directory(FileOps& ops, const std::filesystem::path& dir, const char** step) {
  const int dir_fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) {
    // Write and search permission let a process rename in a directory it
    // may not read, and so flush.
    if (errno == EACCES) return 0;
    if (step != nullptr) *step = "open directory";
    return errno;
  }
  const int error = judged(fsync_retrying(ops, dir_fd));
  ops.close(dir_fd);
  if (error != 0 && step != nullptr) *step = "sync directory";
  return error;
}

}  // namespace tessaron::base
