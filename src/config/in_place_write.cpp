#include "config/in_place_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/capped_read.h"
#include "base/directory_flush.h"
#include "base/fd_write.h"
#include "base/file_lock.h"
#include "base/file_name_limit.h"
#include "base/in_place_replace.h"
#include "base/log.h"
#include "config/before_save_copy.h"
#include "config/config_store.h"

namespace tessaron::config {
namespace {

namespace fs = std::filesystem;
using base::Err;
using base::Result;

constexpr std::string_view kLogTarget = kInPlaceWriteLogTarget;

// Waits within `bounds` for the advisory lock of another save or recovery
// of the file (or a user's own `flock`); kIo "lock <file>: ..." when the
// wait ends first. A file system without flock leaves the file unlocked,
// as it was before.
Result<void, ConfigError> lock(ConfigFileOps& ops, int fd, const fs::path& file,
                               base::FileLockMode mode, const base::WaitBounds& bounds) {
  auto locked = base::lock_file(fd, mode, bounds, ops);
  if (locked || locked.error().end == base::FileLockEnd::kRefused) return {};
  return Err(lock_error_of(file, locked.error()));
}

// Reserves `size` bytes from the start of the file without changing its
// size (base::reserve_room); 0 or an errno value. A file system that cannot
// reserve counts as done: the copy beside the file still guards the old
// text.
int reserve(ConfigFileOps& ops, int fd, std::size_t size) {
  auto reserved = base::reserve_room(ops, fd, size);
  return reserved ? 0 : reserved.error();
}

// `text` over the whole file: written from the start, the file cut to its
// length (base::put_whole_text) and flushed. 0 or an errno value.
int put_text(ConfigFileOps& ops, int fd, std::string_view text) {
  if (const int error = base::put_whole_text(ops, fd, text)) return error;
  if (ops.fsync(fd) != 0) return errno;
  return 0;
}

fs::path directory_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

base::ReadCall read_through(ConfigFileOps& ops) {
  return [&ops](int fd, void* data, std::size_t size) { return ops.read(fd, data, size); };
}

// The whole text of the file open at `fd`, read from its start with the cap.
Result<std::string, base::CappedReadError> read_whole(ConfigFileOps& ops, int fd) {
  if (ops.lseek(fd, 0, SEEK_SET) != 0) return Err(base::CappedReadError{false, errno});
  return base::read_capped(fd, kMaxConfigFileBytes, read_through(ops));
}

// Flushes the directory `dir` to disk; 0 or an errno value. A file system
// that offers no such flush is no failure (base/directory_flush.h).
int sync_directory(ConfigFileOps& ops, const fs::path& dir) {
  return base::flush_directory(ops, dir);
}

// Removes the copy and flushes its directory, so a crash cannot bring it
// back to undo the file's text. What could not be done is a WARN: a copy
// left beside the text it holds puts back nothing new.
void remove_copy_quietly(ConfigFileOps& ops, const fs::path& copy) {
  if (ops.unlink(copy.c_str()) != 0 && errno != ENOENT) {
    base::log::warn(kLogTarget, "could not remove the copy of the old text",
                    {{"copy", copy.string()}, {"error", std::strerror(errno)}});
    return;
  }
  if (const int error = sync_directory(ops, directory_of(copy))) {
    base::log::warn(kLogTarget, "could not flush the directory after removing the copy",
                    {{"copy", copy.string()}, {"error", std::strerror(error)}});
  }
}

// Marks the copy written (config/before_save_copy.h): the text over the
// file is whole and flushed, so nothing may put the copy back any more.
// Only a copy that still begins as our record of a save under way is
// marked. 0 or an errno value (EINVAL for a copy that does not).
int mark_written(ConfigFileOps& ops, const fs::path& copy) {
  const int fd = ops.open(copy.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  // The record's start up to its state, "writing".
  const std::string expected = format_before_save_copy(BeforeSaveCopy{})
                                   .substr(0, written_mark_offset() + kWrittenMark.size());
  std::string head(expected.size(), '\0');
  int error = 0;
  std::size_t got = 0;
  if (ops.lseek(fd, 0, SEEK_SET) != 0) error = errno;
  while (error == 0 && got < head.size()) {
    const ssize_t n = ops.read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n == 0) error = EINVAL;  // shorter than a record
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  if (error == 0 && head != expected) error = EINVAL;
  if (error == 0 && ops.lseek(fd, static_cast<off_t>(written_mark_offset()), SEEK_SET) < 0) {
    error = errno;
  }
  if (error == 0) error = base::write_all(fd, kWrittenMark, ops);
  if (error == 0 && ops.fsync(fd) != 0) error = errno;
  ops.close(fd);
  return error;
}

// Removes a copy marked written; a failure is a WARN, since a marked copy
// is never put back and the next load or save removes it.
void remove_marked_copy(ConfigFileOps& ops, const fs::path& file, const fs::path& copy) {
  if (ops.unlink(copy.c_str()) != 0 && errno != ENOENT) {
    base::log::warn(
        kLogTarget,
        "the copy of the old text, marked as written, could not be removed; the next "
        "load or save removes it",
        {{"file", file.string()}, {"copy", copy.string()}, {"error", std::strerror(errno)}});
  }
}

// The names of the copy's own temporaries (a save killed while writing the
// copy leaves one) in the copy's directory. A directory that cannot be
// listed has none that we could remove either.
std::vector<fs::path> copy_temporaries(ConfigFileOps& ops, const fs::path& copy) {
  std::vector<fs::path> found;
  const fs::path dir = directory_of(copy);
  const int dir_fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) return found;
  DIR* listing = ops.fdopendir(dir_fd);
  if (listing == nullptr) {
    ops.close(dir_fd);
    return found;
  }
  const std::string copy_name = copy.filename().string();
  const std::size_t limit = base::file_name_limit_at(dir_fd);
  while (const dirent* entry = ops.readdir(listing)) {
    if (base::is_temporary_name_for(entry->d_name, copy_name, limit)) {
      found.push_back(dir / entry->d_name);
    }
  }
  ops.closedir(listing);
  return found;
}

void remove_temporaries(ConfigFileOps& ops, const std::vector<fs::path>& temporaries) {
  for (const fs::path& temporary : temporaries) {
    if (ops.unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      base::log::warn(kLogTarget, "could not remove a temporary of an interrupted save",
                      {{"path", temporary.string()}, {"error", std::strerror(errno)}});
    }
  }
}

// "20260314T092653Z", the wall clock in UTC.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Renames the copy to a free "<copy>.set-aside-<stamp>[-<n>]" name (the
// copy's name cut where the whole would not fit its directory), so that
// nothing puts it back while a person can still find it.
Result<fs::path, ConfigError> set_aside(ConfigFileOps& ops, const fs::path& copy) {
  const fs::path dir = copy.parent_path();
  const std::size_t limit = base::file_name_limit(directory_of(copy));
  const std::string name = copy.filename().string();
  const std::string stamp = ".set-aside-" + utc_stamp();
  for (int n = 0; n < 100; ++n) {
    const fs::path aside =
        dir / base::name_within(name, n == 0 ? stamp : stamp + "-" + std::to_string(n), limit);
    struct stat st {};
    if (ops.lstat(aside.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Err(io_error_of("set aside", copy, errno));
    if (ops.rename(copy.c_str(), aside.c_str()) != 0) {
      return Err(io_error_of("set aside", copy, errno));
    }
    return aside;
  }
  return Err(io_error_of("set aside", copy, EEXIST));
}

// What was found under the copy's name.
struct CopyFound {
  bool present = false;
  // Why what is there cannot be opened and read as a regular file of at
  // most kMaxConfigFileBytes; empty when it was read.
  std::string unreadable;
  std::optional<BeforeSaveCopy> record;  // none: no record of ours, or not read
};

CopyFound unreadable_copy(std::string why) {
  return CopyFound{.present = true, .unreadable = std::move(why), .record = std::nullopt};
}

// Whether the errno of an open or a read of the copy tells of this process
// (out of descriptors or memory) or of the file system holding the folder
// (an I/O error, no space), not of what stands under the copy's name. Such
// a copy may be the file's own: setting it aside would lose what undoes its
// save, so the caller fails and the next load or save settles it.
bool says_nothing_of_the_copy(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
         error == EIO || error == ENOSPC || error == EDQUOT;
}

// The copy is read as a save leaves it: a regular file, within the cap. For
// any other reason the system gives that it cannot be (a link, a FIFO, a
// socket, a device, a folder, a read error, whatever errno), it is no copy
// a save made (a save writes a regular file and renames it into place), so
// it is set aside like a copy without its record; a folder that cannot
// take that rename fails the caller there. Exceptions: nothing there (any
// more, or a name too long for anything to be there) is no copy, and an
// error that says nothing of the copy fails.
Result<CopyFound, ConfigError> read_copy(ConfigFileOps& ops, const fs::path& copy) {
  auto fd = base::open_regular_file(
      copy, O_NOFOLLOW, [&ops](const char* path, int flags) { return ops.open(path, flags, 0); });
  if (!fd) {
    const base::CappedReadError& error = fd.error();
    // Nothing there, or a name too long for anything to be there.
    if (error.error_number == ENOENT || error.error_number == ENAMETOOLONG) return CopyFound{};
    if (says_nothing_of_the_copy(error.error_number)) {
      return Err(io_error_of("open", copy, error.error_number));
    }
    const bool not_regular =
        error.not_regular || error.error_number == EISDIR || error.error_number == ELOOP;
    return unreadable_copy(not_regular ? "the copy is not a regular file"
                                       : "the copy cannot be opened: " + error.message());
  }
  auto bytes = base::read_capped(fd->get(), kMaxConfigFileBytes, read_through(ops));
  if (!bytes) {
    const base::CappedReadError& error = bytes.error();
    if (error.too_large) {
      return unreadable_copy("the copy is larger than any save makes");
    }
    if (says_nothing_of_the_copy(error.error_number)) {
      return Err(io_error_of("read", copy, error.error_number));
    }
    return unreadable_copy("the copy cannot be read: " + error.message());
  }
  return CopyFound{.present = true, .unreadable = {}, .record = parse_before_save_copy(*bytes)};
}

void warn_set_aside(const fs::path& file, const fs::path& aside, std::string_view why) {
  base::log::warn(
      kLogTarget,
      "the copy left by an interrupted save is not of the file's current text: the "
      "file is kept and the copy set aside",
      {{"file", file.string()}, {"copy", aside.string()}, {"reason", std::string(why)}});
}

// The text over the file is whole and flushed: the copy is marked, then
// removed. A copy that cannot be marked is removed with its directory
// flushed (remove_copy_quietly).
void retire_copy(ConfigFileOps& ops, const fs::path& file, const fs::path& copy) {
  if (mark_written(ops, copy) == 0) {
    remove_marked_copy(ops, file, copy);
  } else {
    remove_copy_quietly(ops, copy);
  }
}

// Before `record` is put back over `file_text` (a state of its save): a
// record of the first form that complete_past_old_end completes is written
// over the copy (atomically, as a save writes it) before anything is
// written to the file.
Result<void, ConfigError> complete_record(ConfigFileOps& ops, const fs::path& copy,
                                          BeforeSaveCopy& record, std::string_view file_text) {
  auto completed = complete_past_old_end(record, file_text);
  if (!completed) return Err(ConfigError{ConfigErrorKind::kIo, std::move(completed).error()});
  if (!*completed) return {};
  if (auto kept = base::write_file_atomically(copy, format_before_save_copy(record), 0600, ops);
      !kept) {
    return Err(ConfigError{ConfigErrorKind::kIo, kept.error().message()});
  }
  return {};
}

// With the file open at `fd` and locked: puts the copy back when it is the
// file's, sets it aside when it is not (only when `writable`), and returns
// the copy's old text when it is the file's but `fd` cannot write.
Result<std::optional<std::string>, ConfigError> settle_locked(ConfigFileOps& ops, int fd,
                                                              const fs::path& file, bool writable) {
  const fs::path copy = before_save_copy(file);
  if (writable) remove_temporaries(ops, copy_temporaries(ops, copy));
  auto found = read_copy(ops, copy);
  if (!found) return Err(std::move(found).error());
  if (!found->present) return std::optional<std::string>();

  if (found->record && found->record->written) {
    // The save (or put-back) that made it finished writing: whatever the
    // file holds now is the user's.
    if (writable) remove_marked_copy(ops, file, copy);
    return std::optional<std::string>();
  }

  std::string_view why;
  std::string file_text;  // what the file holds, once judged the save's
  if (!found->unreadable.empty()) {
    why = found->unreadable;
  } else if (!found->record) {
    why = "the copy holds no record of the save";
  } else {
    struct stat st {};
    if (ops.fstat(fd, &st) != 0) return Err(io_error_of("inspect", file, errno));
    if (st.st_ino != found->record->inode) {
      why = "the file was made again since the save";
    } else {
      auto text = read_whole(ops, fd);
      if (!text && !text.error().too_large) {
        return Err(io_error_of("read", file, text.error().error_number));
      }
      auto ours = text ? holds_state_of_save(*found->record, *text) : base::Result<bool>(false);
      if (!ours) return Err(ConfigError{ConfigErrorKind::kIo, ours.error()});
      if (!*ours) why = "the file holds a text the save did not write";
      if (*ours) file_text = std::move(*text);
    }
  }

  if (why.empty()) {
    BeforeSaveCopy& record = *found->record;
    if (!writable) return std::optional<std::string>(std::move(record.old_text));
    // The put-back is a write like the save's: its states part way are
    // among those holds_state_of_save recognises, so a put-back cut short
    // is finished by the next one. A record of the first form cannot tell
    // the old text's end followed by the new text's bytes (a put-back over
    // a longer text cut short before its cut): it is brought to the
    // current form first.
    if (auto completed = complete_record(ops, copy, record, file_text); !completed) {
      return Err(std::move(completed).error());
    }
    const std::string& old_text = record.old_text;
    if (int error = reserve(ops, fd, old_text.size());
        error != 0 || (error = put_text(ops, fd, old_text))) {
      ConfigError failed = io_error_of("write", file, error);
      failed.cause += "; the old text is kept in " + copy.string();
      return Err(std::move(failed));
    }
    retire_copy(ops, file, copy);
    return std::optional<std::string>();
  }
  if (!writable) {
    base::log::warn(
        kLogTarget,
        "the copy left by an interrupted save is not of the file's current text; "
        "the file cannot be written, so both are left as they are",
        {{"file", file.string()}, {"copy", copy.string()}, {"reason", std::string(why)}});
    return std::optional<std::string>();
  }
  auto aside = set_aside(ops, copy);
  if (!aside) return Err(std::move(aside).error());
  warn_set_aside(file, *aside, why);
  return std::optional<std::string>();
}

// The save's new text is whole and flushed: the copy is marked written,
// so that no later load puts the old text back over it, and removed. A
// copy that cannot be marked must go, or else be set aside; when it can be
// neither, the old text goes back and the save fails.
Result<void, ConfigError> finish_save(ConfigFileOps& ops, int fd, const fs::path& file,
                                      const fs::path& copy, std::string_view old_text) {
  if (mark_written(ops, copy) == 0) {
    remove_marked_copy(ops, file, copy);
    return {};
  }
  if (ops.unlink(copy.c_str()) == 0 || errno == ENOENT) {
    if (const int error = sync_directory(ops, directory_of(copy))) {
      base::log::warn(
          kLogTarget,
          "saved, but the directory could not be flushed after removing the copy of "
          "the old text: a crash may bring the copy back",
          {{"file", file.string()}, {"copy", copy.string()}, {"error", std::strerror(error)}});
    }
    return {};
  }
  ConfigError failed = io_error_of("remove", copy, errno);
  if (auto aside = set_aside(ops, copy)) {
    base::log::warn(kLogTarget,
                    "saved, but the copy of the old text could not be removed: set aside",
                    {{"file", file.string()}, {"copy", aside->string()}, {"error", failed.cause}});
    return {};
  }
  if (put_text(ops, fd, old_text) != 0) {
    failed.cause += "; the old text is kept in " + copy.string();
  }
  return Err(std::move(failed));
}

}  // namespace

fs::path before_save_copy(const fs::path& file) {
  return before_save_copy(file, base::known_file_name_limit(directory_of(file)));
}

fs::path before_save_copy(const fs::path& file, std::size_t name_limit) {
  constexpr std::string_view kSuffix = ".before-save";
  const std::string name = file.filename().string();
  if (name.size() + kSuffix.size() <= name_limit) {
    fs::path copy = file;
    copy += kSuffix;
    return copy;
  }
  // Two long names that begin alike must not share a copy: a save of one
  // would take the other's for a copy not of its file and set it aside.
  // The whole name's digest tells them apart; the copy's record (the
  // file's inode) stays the proof of whose copy it is.
  return file.parent_path() /
         base::name_within(name, "." + base::name_digest(name) + std::string(kSuffix), name_limit);
}

Result<void, ConfigError> write_in_place(ConfigFileOps& ops, int fd, const fs::path& file,
                                         std::string_view text, const base::WaitBounds& bounds) {
  struct Closer {
    ConfigFileOps& ops;
    int fd;
    ~Closer() { ops.close(fd); }  // also releases the lock
  } closer{ops, fd};

  if (auto locked = lock(ops, fd, file, base::FileLockMode::kExclusive, bounds); !locked) {
    return locked;
  }
  if (auto settled = settle_locked(ops, fd, file, true); !settled) {
    return Err(std::move(settled).error());
  }

  if (const int error = reserve(ops, fd, text.size())) {
    return Err(io_error_of("reserve", file, error));
  }
  auto old_text = read_whole(ops, fd);
  if (!old_text) {
    const base::CappedReadError& error = old_text.error();
    if (error.too_large) return Err(io_error_of("read", file, EFBIG));
    return Err(io_error_of("read", file, error.error_number));
  }
  struct stat st {};
  if (ops.fstat(fd, &st) != 0) return Err(io_error_of("inspect", file, errno));
  auto record = make_before_save_copy(st.st_ino, std::move(*old_text), text);
  if (!record) return Err(ConfigError{ConfigErrorKind::kIo, std::move(record).error()});
  const std::string& old = record->old_text;
  const fs::path copy = before_save_copy(file);
  const std::string copy_bytes = format_before_save_copy(*record);
  // Larger than a load reads, it could never be put back.
  if (copy_bytes.size() > kMaxConfigFileBytes) return Err(io_error_of("write", copy, EFBIG));
  if (auto kept = base::write_file_atomically(copy, copy_bytes, 0600, ops); !kept) {
    return Err(ConfigError{ConfigErrorKind::kIo, kept.error().message()});
  }

  if (const int error = put_text(ops, fd, text)) {
    ConfigError failed = io_error_of("write", file, error);
    if (put_text(ops, fd, old) != 0) {
      failed.cause += "; the old text is kept in " + copy.string();
    } else {
      remove_copy_quietly(ops, copy);
    }
    return Err(std::move(failed));
  }
  return finish_save(ops, fd, file, copy, old);
}

Result<std::optional<std::string>, ConfigError> recover_interrupted_save(
    ConfigFileOps& ops, const fs::path& file, SettleFor purpose, const base::WaitBounds& bounds) {
  const fs::path copy = before_save_copy(file);
  // A load lists the directory only once it found a copy: the listing is
  // no work for every load to pay.
  std::vector<fs::path> temporaries;
  if (purpose == SettleFor::kSave) temporaries = copy_temporaries(ops, copy);
  struct stat st {};
  bool copy_present = true;
  if (ops.lstat(copy.c_str(), &st) != 0) {
    // A file whose name fits may have a copy whose name does not: no save
    // could have left one.
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
      return Err(io_error_of("inspect", copy, errno));
    }
    copy_present = false;
  }
  if (!copy_present && temporaries.empty()) return std::optional<std::string>();

  bool writable = true;
  int fd = ops.open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int refused = errno;
    writable = false;
    fd = ops.open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return Err(io_error_of("open", file, refused));
  }
  if (fd < 0) {
    if (errno != ENOENT) return Err(io_error_of("open", file, errno));
    // The file is gone (deleted to start afresh): nothing the copy could be
    // put back over, and no save of it can be under way.
    if (purpose == SettleFor::kLoad) temporaries = copy_temporaries(ops, copy);
    remove_temporaries(ops, temporaries);
    if (copy_present) {
      auto found = read_copy(ops, copy);
      if (!found) return Err(std::move(found).error());
      if (found->record && found->record->written) {
        remove_marked_copy(ops, file, copy);
        return std::optional<std::string>();
      }
      auto aside = set_aside(ops, copy);
      if (!aside) return Err(std::move(aside).error());
      warn_set_aside(file, *aside, "the file was deleted since the save");
    }
    return std::optional<std::string>();
  }
  if (auto locked =
          lock(ops, fd, file,
               writable ? base::FileLockMode::kExclusive : base::FileLockMode::kShared, bounds);
      !locked) {
    ops.close(fd);
    return Err(std::move(locked).error());
  }
  // Under the lock the copy is gone when the save that made it has ended.
  auto settled = settle_locked(ops, fd, file, writable);
  ops.close(fd);
  return settled;
}

}  // namespace tessaron::config
