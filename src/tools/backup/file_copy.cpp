#include "tools/backup/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/unique_fd.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int copy_by_read_write(int in, int out) {
  std::vector<char> buffer(128 * 1024);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int err = write_all(out, buffer.data(), static_cast<std::size_t>(n))) return err;
  }
}

// Copies the whole content of `in` (at offset 0) to `out` (at offset 0);
// returns 0 or an errno value.
int copy_content(int in, int out) {
  bool copied_any = false;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      // Some files report no content to copy_file_range but can be read.
      return copied_any ? 0 : copy_by_read_write(in, out);
    }
    if (errno == EINTR) continue;
    if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
      return copy_by_read_write(in, out);
    }
    return errno;
  }
}

Result<int, BackupError> open_source(const std::filesystem::path& source, struct stat& st) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(BackupError::from_errno(errno));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(BackupError::from_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(BackupError::invalid_input(
        "the source path is neither a regular file nor a symlink to a regular file"));
  }
  return fd;
}

Result<void, BackupError> copy_into(int in_fd, const struct stat& st,
                                    const std::filesystem::path& dest, int open_flags,
                                    bool remove_on_failure) {
  const mode_t mode = st.st_mode & 07777;
  base::UniqueFd out(::open(dest.c_str(), open_flags | O_WRONLY | O_CLOEXEC, mode));
  if (out.get() < 0) return Err(BackupError::from_errno(errno));
  int err = copy_content(in_fd, out.get());
  if (err == 0 && ::fchmod(out.get(), mode) != 0) err = errno;
  if (out.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    if (remove_on_failure) ::unlink(dest.c_str());
    return Err(BackupError::from_errno(err));
  }
  return {};
}

}  // namespace

Result<void, BackupError> copy_to_new_file(const std::filesystem::path& source,
                                           const std::filesystem::path& dest) {
  struct stat st;
  auto in = open_source(source, st);
  if (!in) return Err(std::move(in).error());
  base::UniqueFd in_fd(*in);
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return Err(BackupError::from_errno(errno));
  return copy_into(in_fd.get(), st, dest, O_CREAT | O_EXCL | O_NOFOLLOW, true);
}

Result<void, BackupError> copy_over_file(const std::filesystem::path& source,
                                         const std::filesystem::path& dest) {
  struct stat st;
  auto in = open_source(source, st);
  if (!in) return Err(std::move(in).error());
  base::UniqueFd in_fd(*in);
  return copy_into(in_fd.get(), st, dest, O_CREAT | O_TRUNC, false);
}

}  // namespace tessaron::tools::backup
