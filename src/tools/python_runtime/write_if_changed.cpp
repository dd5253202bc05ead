#include "tools/python_runtime/write_if_changed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "base/unique_fd.h"

namespace tessaron::tools::python_runtime {
namespace {

// A temporary name beside `name` that no other writer (thread or process)
// picks at the same time.
std::string sibling_temporary_name(const std::string& name) {
  static std::atomic<unsigned long long> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%llu.tmp", static_cast<long>(::getpid()),
                counter.fetch_add(1));
  return name + suffix;
}

int write_generated_bytes(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Replaces `name` in the directory open at `dir_fd` by a file holding
// `content`: 0, or the errno value of the failed step.
int replace_entry_at(int dir_fd, const std::string& name, std::string_view content) {
  mode_t mode = 0644;
  bool keep_mode = false;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  const std::string temporary = sibling_temporary_name(name);
  base::UniqueFd out(::openat(dir_fd, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!out.valid()) return errno;
  int error = write_generated_bytes(out.get(), content);
  if (error == 0 && keep_mode && ::fchmod(out.get(), mode) != 0) error = errno;
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (out.close() != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return error;
  }
  ::fsync(dir_fd);
  return 0;
}

}  // namespace

std::optional<std::string> read_small_file_at(int dir_fd, const std::string& name,
                                              std::size_t limit) {
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, std::min(static_cast<std::size_t>(n), limit + 1 - out.size()));
  }
  return out;
}

base::Result<bool, std::string> write_if_changed_at(int dir_fd, const std::string& name,
                                                    std::string_view content,
                                                    const std::filesystem::path& shown) {
  if (auto current = read_small_file_at(dir_fd, name, content.size());
      current && *current == content && base::is_valid_utf8(*current)) {
    return false;
  }
  if (const int error = replace_entry_at(dir_fd, name, content); error != 0) {
    return base::Err("failed to write " + path_text(shown) + ": " +
                     std::error_code(error, std::system_category()).message());
  }
  return true;
}

base::Result<bool, std::string> write_if_changed_with_status(const std::filesystem::path& path,
                                                             std::string_view content) {
  std::error_code ec;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::filesystem::create_directories(parent, ec);
  if (ec) return base::Err("failed to create parent dir: " + ec.message());
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return base::Err("failed to write " + path_text(path) + ": " + std::strerror(errno));
  }
  return write_if_changed_at(dir.get(), path.filename().native(), content, path);
}

}  // namespace tessaron::tools::python_runtime
