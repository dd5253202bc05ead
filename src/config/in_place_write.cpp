#include "config/in_place_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/atomic_file.h"
#include "base/fd_write.h"

namespace tessaron::config {
namespace {

namespace fs = std::filesystem;
using base::Err;
using base::Result;

// Waits for the advisory lock of another save or recovery of the file. A
// file system without flock leaves the file unlocked, as it was before.
void lock_exclusively(ConfigFileOps& ops, int fd) {
  while (ops.flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Reserves `size` bytes from the start of the file without changing its
// size; 0 or an errno value. A file system that cannot reserve counts as
// done: the copy beside the file still guards the old text.
int reserve(ConfigFileOps& ops, int fd, std::size_t size) {
  if (size == 0) return 0;
  while (ops.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
  }
  return 0;
}

// `text` over the whole file: written from the start, the file cut to its
// length and flushed. 0 or an errno value.
int put_text(ConfigFileOps& ops, int fd, std::string_view text) {
  if (ops.lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (const int error = base::write_all(fd, text, ops)) return error;
  if (ops.ftruncate(fd, static_cast<off_t>(text.size())) != 0) return errno;
  if (ops.fsync(fd) != 0) return errno;
  return 0;
}

fs::path directory_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Removes the copy and makes the removal durable, so a crash cannot bring
// it back to undo the save that removed it.
Result<void, ConfigError> remove_copy(ConfigFileOps& ops, const fs::path& copy) {
  if (ops.unlink(copy.c_str()) != 0 && errno != ENOENT) {
    return Err(io_error_of("remove", copy, errno));
  }
  const fs::path dir = directory_of(copy);
  const int dir_fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) return Err(io_error_of("sync directory", dir, errno));
  int error = 0;
  while (ops.fsync(dir_fd) != 0) {
    if (errno == EINTR) continue;
    error = errno;
    break;
  }
  ops.close(dir_fd);
  if (error != 0) return Err(io_error_of("sync directory", dir, error));
  return {};
}

// The copy's text; nullopt when there is no copy.
Result<std::optional<std::string>, ConfigError> read_copy(ConfigFileOps& ops,
                                                          const fs::path& copy) {
  const int fd = ops.open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) {
      return Err(ConfigError{ConfigErrorKind::kIo, copy.string() + " is not a regular file"});
    }
    return Err(io_error_of("open", copy, errno));
  }
  struct stat st {};
  if (ops.fstat(fd, &st) != 0) {
    const int error = errno;
    ops.close(fd);
    return Err(io_error_of("inspect", copy, error));
  }
  if (!S_ISREG(st.st_mode)) {
    ops.close(fd);
    return Err(ConfigError{ConfigErrorKind::kIo, copy.string() + " is not a regular file"});
  }
  std::string text;
  const int error = read_to_end(ops, fd, text);
  ops.close(fd);
  if (error != 0) return Err(io_error_of("read", copy, error));
  return std::optional<std::string>(std::move(text));
}

// With the file's lock held: puts the copy's text back over the file and
// removes the copy, when there is one.
Result<void, ConfigError> restore_locked(ConfigFileOps& ops, int fd, const fs::path& file) {
  const fs::path copy = before_save_copy(file);
  auto kept = read_copy(ops, copy);
  if (!kept) return Err(std::move(kept).error());
  if (!*kept) return {};
  const std::string& text = **kept;
  if (int error = reserve(ops, fd, text.size()); error != 0 || (error = put_text(ops, fd, text))) {
    return Err(io_error_of("write", file, error));
  }
  return remove_copy(ops, copy);
}

}  // namespace

fs::path before_save_copy(const fs::path& file) {
  fs::path copy = file;
  copy += ".before-save";
  return copy;
}

Result<void, ConfigError> write_in_place(ConfigFileOps& ops, int fd, const fs::path& file,
                                         std::string_view text) {
  struct Closer {
    ConfigFileOps& ops;
    int fd;
    ~Closer() { ops.close(fd); }  // also releases the lock
  } closer{ops, fd};

  lock_exclusively(ops, fd);
  if (auto restored = restore_locked(ops, fd, file); !restored) return restored;

  if (const int error = reserve(ops, fd, text.size()))
    return Err(io_error_of("reserve", file, error));

  std::string old_text;
  if (ops.lseek(fd, 0, SEEK_SET) != 0) return Err(io_error_of("read", file, errno));
  if (const int error = read_to_end(ops, fd, old_text))
    return Err(io_error_of("read", file, error));
  const fs::path copy = before_save_copy(file);
  if (auto kept = base::write_file_atomically(copy, old_text, 0600, ops); !kept) {
    return Err(ConfigError{ConfigErrorKind::kIo, kept.error().message()});
  }

  if (const int error = put_text(ops, fd, text)) {
    ConfigError failed = io_error_of("write", file, error);
    if (put_text(ops, fd, old_text) != 0 || !remove_copy(ops, copy)) {
      failed.cause += "; the old text is kept in " + copy.string();
    }
    return Err(std::move(failed));
  }
  return remove_copy(ops, copy);
}

Result<void, ConfigError> recover_interrupted_save(ConfigFileOps& ops, const fs::path& file) {
  struct stat st {};
  if (ops.lstat(before_save_copy(file).c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Err(io_error_of("inspect", before_save_copy(file), errno));
  }
  const int fd = ops.open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return Err(io_error_of("open", file, errno));
  lock_exclusively(ops, fd);
  // Under the lock the copy is gone when the save that made it has ended.
  auto restored = restore_locked(ops, fd, file);
  ops.close(fd);
  return restored;
}

Result<std::optional<std::string>, ConfigError> read_before_save_copy(ConfigFileOps& ops,
                                                                      const fs::path& file) {
  return read_copy(ops, before_save_copy(file));
}

}  // namespace tessaron::config
