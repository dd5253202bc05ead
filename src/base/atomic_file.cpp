#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace tessaron::base {

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

FileOps& posix_file_ops() {
  static FileOps ops;
  return ops;
}

std::string AtomicWriteError::message() const {
  return operation + " " + path.string() + ": " + code.message();
}

namespace {

Err<AtomicWriteError> fail(std::string operation, std::filesystem::path path, int error) {
  return Err(AtomicWriteError{std::move(operation), std::move(path),
                              std::error_code(error, std::system_category())});
}

// A name no other writer (thread or process) picks at the same time: the
// process id, a per-process counter and random bits against a reused pid.
std::string temporary_name(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t bits = (random() & 0xFFFFFFFFFFULL) ^ (counter.fetch_add(1) << 40);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%012llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFULL));
  return target.filename().string() + suffix;
}

int fsync_retrying(FileOps& ops, int fd) {
  int rc;
  do {
    rc = ops.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view contents, mode_t mode,
                                                     FileOps& ops) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = dir / temporary_name(target);
    fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 15)) return fail("create", temp, errno);
  }

  // From here on a failure removes the temporary file.
  auto abandon = [&](const char* operation, int error) {
    if (fd >= 0) ops.close(fd);
    ops.unlink(temp.c_str());
    return fail(operation, temp, error);
  };

  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ops.write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    // A regular file never accepts zero bytes of a non-empty write; do not
    // spin on it.
    if (n == 0) return abandon("write", EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync_retrying(ops, fd) != 0) return abandon("sync", errno);
  const int closed = ops.close(fd);
  fd = -1;  // closed even when close() reports an error
  if (closed != 0) return abandon("close", errno);
  if (ops.rename(temp.c_str(), target.c_str()) != 0) return abandon("rename", errno);

  const int dir_fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) return fail("open directory", dir, errno);
  if (fsync_retrying(ops, dir_fd) != 0) {
    const int error = errno;
    ops.close(dir_fd);
    return fail("sync directory", dir, error);
  }
  ops.close(dir_fd);
  return {};
}

}  // namespace tessaron::base
