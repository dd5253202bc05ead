#include "tools/backup/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "base/atomic_file.h"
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

// Creates `dest` exclusively (a link planted there is not followed) and
// copies the content and the permission bits of `in_fd` into it; a partly
// written `dest` is removed again.
Result<void, BackupError> copy_into_new(int in_fd, const struct stat& st,
                                        const std::filesystem::path& dest) {
  const mode_t mode = st.st_mode & 07777;
  base::UniqueFd out(
      ::open(dest.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode));
  if (out.get() < 0) return Err(BackupError::from_errno(errno));
  int err = copy_content(in_fd, out.get());
  if (err == 0 && ::fchmod(out.get(), mode) != 0) err = errno;
  if (out.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(dest.c_str());
    return Err(BackupError::from_errno(err));
  }
  return {};
}

// The process umask, read without changing it where the system allows
// (changing it would race with threads creating files meanwhile).
mode_t process_umask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The permission bits a restored file gets: those of the regular file it
// replaces, else those of a plain create.
mode_t restored_mode(const std::filesystem::path& dest) {
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0666 & ~process_umask();
}

}  // namespace

Result<void, BackupError> copy_to_new_file(const std::filesystem::path& source,
                                           const std::filesystem::path& dest) {
  struct stat st;
  auto in = open_source(source, st);
  if (!in) return Err(std::move(in).error());
  base::UniqueFd in_fd(*in);
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return Err(BackupError::from_errno(errno));
  return copy_into_new(in_fd.get(), st, dest);
}

Result<void, BackupError> replace_with_copy(const std::filesystem::path& source,
                                            const std::filesystem::path& dest) {
  struct stat st;
  auto in = open_source(source, st);
  if (!in) return Err(std::move(in).error());
  base::UniqueFd in_fd(*in);
  const mode_t mode = restored_mode(dest);
  auto replaced = base::replace_file_atomically(dest, 0600, [&](int fd) {
    if (const int err = copy_content(in_fd.get(), fd)) return err;
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
  });
  if (!replaced) return Err(BackupError::from_errno(replaced.error().code.value()));
  return {};
}

}  // namespace tessaron::tools::backup
