#include "session/session_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/fd_write.h"
#include "base/text.h"
#include "session/layout.h"
#include "session/record.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Result;

SessionError cancelled() { return SessionError::io("cancelled"); }

// A name beside `path` that no one else uses, of the stores' temporaries'
// form (base::is_temporary_name_for).
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  return path.parent_path() / base::temporary_name_for(path);
}

// Puts the file at `temp` at `path` too, unless something is at `path`: a
// hard link, or where the file system refuses those, a rename that
// replaces nothing (then `temp` is gone). 0, or the errno (EEXIST when
// something is there).
int place_without_replacing(const std::filesystem::path& temp, const std::filesystem::path& path,
                            base::FileOps& ops, bool& temp_gone) {
  if (ops.link(temp.c_str(), path.c_str()) == 0) return 0;
  const int error = errno;
  if (error == EEXIST) return EEXIST;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    temp_gone = true;
    return 0;
  }
  return errno == EINVAL || errno == ENOSYS ? error : errno;
}

// Makes an empty log at `path`, locked before it appears there: a writer of
// another process that opens it waits for this one. An invalid descriptor
// when a file appeared at `path` meanwhile (nothing made).
Result<base::UniqueFd, SessionError> make_locked_log(const std::filesystem::path& path,
                                                     base::FileOps& ops) {
  const std::filesystem::path temp = temporary_beside(path);
  const int flags = O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(ops.open(temp.c_str(), flags, 0666));
  if (!fd.valid() && errno == ENOENT) {
    // The first log of a root makes the root.
    if (auto made = make_directories(path.parent_path(), ops); !made) {
      return Err(SessionError::io_errno(made.error()));
    }
    fd.reset(ops.open(temp.c_str(), flags, 0666));
  }
  if (!fd.valid()) return Err(SessionError::io_errno(errno));
  auto give_up = [&](int error) -> Result<base::UniqueFd, SessionError> {
    (void)ops.unlink(temp.c_str());
    return Err(SessionError::io_errno(error));
  };
  if (ops.flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return give_up(errno);
  bool temp_gone = false;
  const int placed = place_without_replacing(temp, path, ops, temp_gone);
  if (placed != 0 && placed != EEXIST) return give_up(placed);
  if (!temp_gone) (void)ops.unlink(temp.c_str());
  if (placed == EEXIST) return base::UniqueFd();
  return fd;
}

}  // namespace

SessionFileNames session_file_names(const std::filesystem::path& sessions_root,
                                    const std::filesystem::path& images_root,
                                    std::string_view session_id) {
  const std::string stem = file_stem(session_id);
  return SessionFileNames{sessions_root / (stem + std::string(kLogSuffix)),
                          sessions_root / (stem + ".compaction.json"),
                          sessions_root / (stem + ".meta.json"), images_root / stem};
}

SessionFiles::SessionFiles(const std::filesystem::path& sessions_root,
                           const std::filesystem::path& images_root, std::string session_id)
    : session_id_(std::move(session_id)),
      names_(session_file_names(sessions_root, images_root, session_id_)) {}

void HeldSession::unmake_created(base::FileOps& ops) {
  if (!created || !fd.valid()) return;
  struct stat now {};
  if (::stat(names_.log.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    (void)ops.unlink(names_.log.c_str());
  }
  created = false;
}

Result<HeldSession, SessionError> SessionFiles::hold(DoorPurpose purpose, const LockWait& wait,
                                                     const DeletionCheck& check, base::FileOps& ops,
                                                     const DoorHook& hook) const {
  const std::filesystem::path& path = names_.log;
  auto waited = [&](LockWaitEnd end) {
    return end == LockWaitEnd::kCancelled ? cancelled() : SessionError::locked(session_id_);
  };
  // An append that finds no log after its wait, where one was when it
  // began, waited behind the session's deletion: it must not make it again.
  bool existed = false;
  if (purpose == DoorPurpose::kAppend) {
    struct stat before {};
    existed = ::stat(path.c_str(), &before) == 0;
  }
  auto lock = LogLock::acquire_within(path, wait);
  if (!lock) return Err(waited(lock.error()));
  HeldSession held(std::move(*lock), names_);
  // With the locks held, what may have changed while this one waited.
  auto checked = [&]() -> Result<HeldSession, SessionError> {
    if (purpose != DoorPurpose::kRemove && check) {
      if (auto ok = check(); !ok) {
        held.unmake_created(ops);
        return Err(std::move(ok).error());
      }
    }
    if (hook) hook(session_id_, purpose);
    return std::move(held);
  };
  const bool appends = purpose == DoorPurpose::kAppend || purpose == DoorPurpose::kAppendBound;
  // Once another process has replaced the file this one opened, the id of
  // that file's first record: the file at the path must be a rewrite of it.
  std::optional<std::string> follows;
  for (;;) {
    if (wait.stop.stop_requested()) return Err(cancelled());
    held.fd.reset();
    held.readable = true;
    held.created = false;
    if (!appends) {
      auto opened = open_stored_file(path, ops);
      if (opened) {
        held.fd = std::move(*opened);
      } else if (opened.error().error_number != ENOENT) {
        return Err(SessionError::io(opened.error().message()));
      } else if (follows && purpose != DoorPurpose::kRemove) {
        return Err(SessionError::deleted(session_id_));
      } else if (purpose != DoorPurpose::kWrite) {
        return checked();
      }
    } else {
      // Without waiting for a FIFO's reader; only a regular file is
      // written to. Read access serves only the look at the last byte (and
      // at the first record); a log we may only write to is appended to
      // without it.
      const int flags = O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      int fd = ops.open(path.c_str(), O_RDWR | flags, 0);
      if (fd < 0 && errno == EACCES) {
        held.readable = false;
        fd = ops.open(path.c_str(), O_WRONLY | flags, 0);
      }
      if (fd >= 0) {
        held.fd.reset(fd);
      } else if (errno != ENOENT) {
        return Err(SessionError::io_errno(errno));
      } else if (purpose == DoorPurpose::kAppendBound || follows || existed) {
        // A writer that knew the log never makes it again.
        return Err(SessionError::deleted(session_id_));
      }
    }
    if (held.fd.valid()) {
      if (auto locked = lock_file_within(held.fd.get(), wait, ops); !locked) {
        if (locked.error().error_number != 0) {
          return Err(SessionError::io_errno(locked.error().error_number));
        }
        return Err(waited(locked.error().end));
      }
    } else {
      auto made = make_locked_log(path, ops);
      if (!made) return Err(std::move(made).error());
      // Another writer made it meanwhile: that one is locked like any log.
      if (!made->valid()) continue;
      held.fd = std::move(*made);
      held.created = true;
      held.readable = true;
    }
    if (ops.fstat(held.fd.get(), &held.st) != 0) return Err(SessionError::io_errno(errno));
    if (!S_ISREG(held.st.st_mode)) return Err(SessionError::io("not a regular file"));
    if (follows && purpose != DoorPurpose::kRemove &&
        (!held.readable || first_record_id_of_file(held.fd.get()) != follows)) {
      return Err(SessionError::deleted(session_id_));
    }
    // Another process may have replaced the log (a rewrite) or removed it
    // (a deletion) while this one waited for its lock: only the file at the
    // path is acted on.
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) {
      if (errno != ENOENT) return Err(SessionError::io_errno(errno));
      if (purpose == DoorPurpose::kRemove) {
        held.fd.reset();
        return checked();
      }
      return Err(SessionError::deleted(session_id_));
    }
    if (now.st_dev == held.st.st_dev && now.st_ino == held.st.st_ino) return checked();
    if (purpose != DoorPurpose::kRemove) {
      if (held.readable) follows = first_record_id_of_file(held.fd.get());
      if (!follows) return Err(SessionError::deleted(session_id_));
    }
  }
}

std::optional<std::string> first_record_id_of_file(int fd) {
  std::string pending;
  std::vector<char> buffer(64 * 1024);
  off_t at = 0;
  std::size_t read_so_far = 0;
  for (bool end_of_file = false; !end_of_file;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    end_of_file = n == 0;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    at += n;
    read_so_far += static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (start < pending.size()) {
      std::size_t end = pending.find('\n', start);
      if (end == std::string::npos) {
        if (!end_of_file) break;
        end = pending.size();
      }
      auto record = read_log_line(std::string_view(pending.data() + start, end - start));
      start = end + 1;
      if (!record || !*record) continue;
      std::optional<std::string>& id = (*record)->record_id;
      if (!id || base::trim_unicode(*id).empty()) return std::nullopt;
      return std::move(id);
    }
    if (end_of_file) return std::nullopt;
    pending.erase(0, std::min(start, pending.size()));
    if (read_so_far > kMaxLogFileBytes) return std::nullopt;
  }
  return std::nullopt;
}

Result<bool, int> publish_new_file(const std::filesystem::path& path, std::string_view contents,
                                   mode_t mode, base::FileOps& ops) {
  const std::filesystem::path temp = temporary_beside(path);
  base::UniqueFd fd(
      ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!fd.valid()) return Err(errno);
  auto give_up = [&](int error) -> Result<bool, int> {
    (void)ops.unlink(temp.c_str());
    return Err(error);
  };
  if (const int error = base::write_all(fd.get(), contents, ops); error != 0) {
    return give_up(error);
  }
  // The bits asked for, also those the umask or a write cleared.
  if ((mode & ~mode_t{0777}) != 0 && ops.fchmod(fd.get(), mode & 07777) != 0) {
    return give_up(errno);
  }
  if (ops.fsync(fd.get()) != 0) return give_up(errno);
  if (ops.close(fd.release()) != 0) return give_up(errno);
  bool temp_gone = false;
  const int placed = place_without_replacing(temp, path, ops, temp_gone);
  if (!temp_gone) (void)ops.unlink(temp.c_str());
  if (placed == EEXIST) return false;
  if (placed != 0) return Err(placed);
  return true;
}

}  // namespace tessaron::session
