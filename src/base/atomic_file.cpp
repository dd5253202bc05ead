#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/descriptor_budget.h"
#include "base/directory_flush.h"
#include "base/fd_write.h"
#include "base/file_name_limit.h"

namespace tessaron::base {

int FileOps::open(const char* path, int flags, mode_t mode) {
  return open_at(AT_FDCWD, path, flags, mode);
}
ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }
int FileOps::fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int FileOps::lstat(const char* path, struct stat* out) { return ::lstat(path, out); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileOps::link(const char* from, const char* to) { return ::link(from, to); }
int FileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
off_t FileOps::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int FileOps::fallocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length);
}
int FileOps::fstatfs(int fd, struct statfs* out) { return ::fstatfs(fd, out); }
int FileOps::statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) {
  return ::statx(dir_fd, path, flags, mask, out);
}
int FileOps::flock(int fd, int operation) { return ::flock(fd, operation); }
int FileOps::openat(int dir_fd, const char* path, int flags, mode_t mode) {
  return open_at(dir_fd, path, flags, mode);
}
int FileOps::unlinkat(int dir_fd, const char* path, int flags) {
  return ::unlinkat(dir_fd, path, flags);
}
int FileOps::fstatat(int dir_fd, const char* path, struct stat* out, int flags) {
  return ::fstatat(dir_fd, path, out, flags);
}
int FileOps::mkdirat(int dir_fd, const char* path, mode_t mode) {
  return ::mkdirat(dir_fd, path, mode);
}
int FileOps::renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to) {
  return ::renameat(from_dir_fd, from, to_dir_fd, to);
}
int FileOps::renameat2(int from_dir_fd, const char* from, int to_dir_fd, const char* to,
                       unsigned int flags) {
  return ::renameat2(from_dir_fd, from, to_dir_fd, to, flags);
}
int FileOps::linkat(int from_dir_fd, const char* from, int to_dir_fd, const char* to, int flags) {
  return ::linkat(from_dir_fd, from, to_dir_fd, to, flags);
}
int FileOps::symlinkat(const char* target, int dir_fd, const char* path) {
  return ::symlinkat(target, dir_fd, path);
}
int FileOps::syncfs(int fd) { return ::syncfs(fd); }
DIR* FileOps::fdopendir(int fd) { return ::fdopendir(fd); }
struct dirent* FileOps::readdir(DIR* dir) {
  return ::readdir(dir);
}
int FileOps::closedir(DIR* dir) { return ::closedir(dir); }

FileOps& posix_file_ops() {
  // Never destroyed: threads let go at the process's end may still use it.
  static auto* const ops = new FileOps;
  return *ops;
}

std::string AtomicWriteError::message() const {
  return operation + " " + path.string() + ": " + code.message();
}

namespace {

Err<AtomicWriteError> fail(std::string operation, std::filesystem::path path, int error) {
  return Err(AtomicWriteError{std::move(operation), std::move(path),
                              std::error_code(error, std::system_category())});
}

}  // namespace

// A name no other writer (thread or process) picks at the same time: the
// process id, a per-process counter and random bits against a reused pid.
std::string temporary_name_for(const std::filesystem::path& target, std::size_t name_limit) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t bits = (random() & 0xFFFFFFFFFFULL) ^ (counter.fetch_add(1) << 40);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%012llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFULL));
  return name_within(target.filename().string(), suffix, name_limit);
}

std::string temporary_name_for(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  return temporary_name_for(target, file_name_limit(dir.empty() ? "." : dir));
}

namespace {

bool all_of_class(std::string_view text, std::string_view digits) {
  return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

int fsync_retrying(FileOps& ops, int fd) {
  int rc;
  do {
    rc = ops.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Flushes the directory `dir` to disk (base/directory_flush.h).
Result<void, AtomicWriteError> sync_directory(FileOps& ops, const std::filesystem::path& dir) {
  const char* step = "sync directory";
  if (const int error = flush_directory(ops, dir, &step)) return fail(step, dir, error);
  return {};
}

// Creates `dir` and whatever is missing above it, with `mode`, appending
// each directory it made to `created`. Returns 0, or an errno value with
// `failed` set to the directory it could not make. A name that exists as
// something other than a directory is left for the caller's open to report.
int make_directories(FileOps& ops, const std::filesystem::path& dir, mode_t mode,
                     std::vector<std::filesystem::path>& created, std::filesystem::path& failed) {
  std::vector<std::filesystem::path> pending;  // still to make, innermost first
  std::filesystem::path at = dir;
  while (true) {
    if (ops.mkdir(at.c_str(), mode) == 0) {
      created.push_back(at);
      break;
    }
    const int error = errno;
    if (error == EEXIST) break;
    std::filesystem::path parent = at.parent_path();
    if (error != ENOENT || parent.empty() || parent == at) {
      failed = at;
      return error;
    }
    pending.push_back(std::move(at));
    at = std::move(parent);
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (ops.mkdir(it->c_str(), mode) == 0) {
      created.push_back(*it);
    } else if (errno != EEXIST) {  // EEXIST: another writer made it meanwhile
      failed = *it;
      return errno;
    }
  }
  return 0;
}

// A caller's temporary name that could name something outside the
// directory.
bool unusable_temporary_name(const std::string& given) {
  return given == "." || given == ".." || given.find('/') != std::string::npos;
}

// The bits the new file must have exactly, when the umask must not apply:
// with keep_existing_mode those of the regular file that `stat_target` (a
// look that does not follow a link) finds; none when `mode` less the umask
// applies. Fails with the errno of a look that failed other than by
// finding nothing.
Result<std::optional<mode_t>, int> exact_mode_for(
    const AtomicWriteOptions& options, mode_t mode,
    const std::function<int(struct stat* out)>& stat_target) {
  std::optional<mode_t> exact_mode;
  if (options.ignore_umask) exact_mode = mode & 07777;
  if (options.keep_existing_mode) {
    struct stat st {};
    if (stat_target(&st) == 0) {
      if (S_ISREG(st.st_mode)) exact_mode = st.st_mode & 07777;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Err(errno);
    }
  }
  return exact_mode;
}

}  // namespace

Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view contents, mode_t mode,
                                                     FileOps& ops) {
  return write_file_atomically(target, contents, mode, AtomicWriteOptions{}, ops);
}

Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view contents, mode_t mode,
                                                     const AtomicWriteOptions& options,
                                                     FileOps& ops) {
  return replace_file_atomically(
      target, mode, [&](int fd) { return write_all(fd, contents, ops); }, options, ops);
}

Result<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                       mode_t mode,
                                                       const std::function<int(int fd)>& fill,
                                                       FileOps& ops) {
  return replace_file_atomically(target, mode, fill, AtomicWriteOptions{}, ops);
}

Result<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                       mode_t mode,
                                                       const std::function<int(int fd)>& fill,
                                                       const AtomicWriteOptions& options,
                                                       FileOps& ops) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  const std::string& given_name = options.temporary_name;
  if (!given_name.empty() && unusable_temporary_name(given_name)) {
    return fail("create", dir / given_name, EINVAL);
  }

  const auto exact = exact_mode_for(
      options, mode, [&](struct stat* out) { return ops.lstat(target.c_str(), out); });
  if (!exact) return fail("stat", target, exact.error());
  const std::optional<mode_t> exact_mode = *exact;
  const mode_t create_mode = exact_mode ? (*exact_mode & 0777) : mode;

  std::vector<std::filesystem::path> created_dirs;
  std::filesystem::path temp;
  int fd = -1;
  bool made_parents = false;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = dir / (given_name.empty() ? temporary_name_for(target) : given_name);
    fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd >= 0) break;
    const int error = errno;
    if (error == ENOENT && options.parent_mode && !made_parents) {
      made_parents = true;
      std::filesystem::path failed;
      if (const int e = make_directories(ops, dir, *options.parent_mode, created_dirs, failed)) {
        return fail("create directory", failed, e);
      }
      continue;
    }
    if (error != EEXIST || !given_name.empty() || attempt >= 15) return fail("create", temp, error);
  }

  // From here on a failure removes the temporary file.
  auto abandon = [&](const char* operation, int error) {
    if (fd >= 0) ops.close(fd);
    ops.unlink(temp.c_str());
    return fail(operation, temp, error);
  };

  if (const int error = fill(fd); error != 0) return abandon("write", error);
  // The exact bits go on after the content: a write by a process without
  // CAP_FSETID clears set-group-ID (and set-user-ID) on the file.
  if (exact_mode && ops.fchmod(fd, *exact_mode) != 0) return abandon("chmod", errno);
  if (options.flush && fsync_retrying(ops, fd) != 0) return abandon("sync", errno);
  const int closed = ops.close(fd);
  fd = -1;  // closed even when close() reports an error
  if (closed != 0) return abandon("close", errno);
  if (ops.rename(temp.c_str(), target.c_str()) != 0) return abandon("rename", errno);
  if (!options.flush) return {};

  // The rename is durable once the directory is flushed, and a directory
  // made on the way once the directory holding it is.
  std::vector<std::filesystem::path> to_sync{dir};
  for (const auto& created : created_dirs) {
    std::filesystem::path parent = created.parent_path();
    to_sync.push_back(parent.empty() ? std::filesystem::path(".") : parent);
  }
  for (const auto& path : to_sync) {
    if (auto synced = sync_directory(ops, path); !synced) return synced;
  }
  return {};
}

Result<void, AtomicWriteError> replace_file_at(int dir_fd, const std::string& name, mode_t mode,
                                               const std::function<int(int fd)>& fill,
                                               const AtomicWriteOptions& options, FileOps& ops) {
  const std::string& given_name = options.temporary_name;
  if (!given_name.empty() && unusable_temporary_name(given_name)) {
    return fail("create", given_name, EINVAL);
  }
  if (options.parent_mode) return fail("create directory", name, EINVAL);

  const auto exact = exact_mode_for(options, mode, [&](struct stat* out) {
    return ops.fstatat(dir_fd, name.c_str(), out, AT_SYMLINK_NOFOLLOW);
  });
  if (!exact) return fail("stat", name, exact.error());
  const std::optional<mode_t> exact_mode = *exact;
  const mode_t create_mode = exact_mode ? (*exact_mode & 0777) : mode;

  const std::size_t limit = given_name.empty() ? file_name_limit_at(dir_fd) : 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = given_name.empty() ? temporary_name_for(name, limit) : given_name;
    fd = ops.openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    create_mode);
    if (fd >= 0) break;
    const int error = errno;
    if (error != EEXIST || !given_name.empty() || attempt >= 15) return fail("create", temp, error);
  }

  // From here on a failure removes the temporary file.
  auto abandon = [&](const char* operation, int error) {
    if (fd >= 0) ops.close(fd);
    ops.unlinkat(dir_fd, temp.c_str(), 0);
    return fail(operation, temp, error);
  };

  if (const int error = fill(fd); error != 0) return abandon("write", error);
  if (exact_mode && ops.fchmod(fd, *exact_mode) != 0) return abandon("chmod", errno);
  if (options.flush && fsync_retrying(ops, fd) != 0) return abandon("sync", errno);
  const int closed = ops.close(fd);
  fd = -1;  // closed even when close() reports an error
  if (closed != 0) return abandon("close", errno);
  if (ops.renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    return abandon("rename", errno);
  }
  // The rename is durable once the directory is flushed.
  if (options.flush) {
    if (const int error = flush_directory(ops, dir_fd)) return fail("sync directory", name, error);
  }
  return {};
}

bool is_temporary_name_for(std::string_view name, std::string_view target_name,
                           std::size_t name_limit) {
  if (!name.ends_with(".tmp")) return false;
  // ".<pid>.<12 hex>.tmp" at the end.
  std::string_view rest = name.substr(0, name.size() - 4);
  const std::size_t random_dot = rest.rfind('.');
  if (random_dot == std::string_view::npos) return false;
  const std::string_view random = rest.substr(random_dot + 1);
  if (random.size() != 12 || !all_of_class(random, "0123456789abcdef")) return false;
  rest = rest.substr(0, random_dot);
  const std::size_t pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos) return false;
  if (!all_of_class(rest.substr(pid_dot + 1), "0123456789")) return false;
  const std::string_view kept = rest.substr(0, pid_dot);
  if (kept == target_name) return true;
  // A name cut to fit the directory: only where the whole would not have
  // fit, and cut to the limit (up to three bytes short, at a character's
  // start), so the temporary of a shorter name that begins the same is
  // never taken for one.
  const std::size_t suffix_size = name.size() - kept.size();
  return kept.size() < target_name.size() && target_name.starts_with(kept) &&
         target_name.size() + suffix_size > name_limit && name.size() + 4 > name_limit &&
         name.size() <= name_limit;
}

}  // namespace tessaron::base
