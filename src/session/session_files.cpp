#include "session/session_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "base/beneath.h"
#include "base/fd_write.h"
#include "base/file_lock.h"
#include "base/file_name_limit.h"
#include "base/missing_calls.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "session/layout.h"
#include "session/record.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Result;

// stat(2) through the seam, so that a test's file system answers it too.
int stat_path(const std::filesystem::path& path, struct stat* st, base::FileOps& ops) {
  return ops.fstatat(AT_FDCWD, path.c_str(), st, 0);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     base::FileOps& ops) {
  return ops.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// Neither a link nor a rename that replaces nothing is offered here: the
// caller creates the file at its path exclusively instead.
constexpr int kNoPlacing = -1;

// Puts the file at `temp` at `path` too, unless something is at `path`: a
// hard link, or where the file system refuses those, a rename that
// replaces nothing (then `temp` is gone). 0, EEXIST when something is
// there, kNoPlacing when the file system offers neither, or the errno.
int place_without_replacing(const std::filesystem::path& temp, const std::filesystem::path& path,
                            base::FileOps& ops, bool& temp_gone) {
  if (ops.link(temp.c_str(), path.c_str()) == 0) return 0;
  const int error = errno;
  if (error == EEXIST) return EEXIST;
  if (rename_noreplace(temp, path, ops) == 0) {
    temp_gone = true;
    return 0;
  }
  const int rename_error = errno;
  if (!base::call_not_offered(rename_error)) return rename_error;
  return base::hard_link_refused(error) ? kNoPlacing : error;
}

// An empty log made at `path`, locked: by the lock of the session's lock
// file, which the caller holds, no other holder makes one meanwhile.
struct MadeLog {
  base::UniqueFd fd;
  // False when another writer of the log wrote to it between its exclusive
  // creation and its lock (only where it could not be made locked).
  bool empty = true;
};

// Makes an empty log at `path`, locked before it appears there where the
// file system allows (a temporary file, locked, then linked or renamed
// without replacing anything); elsewhere created at the path exclusively
// and locked at once, waiting as `wait` says for a writer that opened it
// first. An invalid descriptor when a file appeared at `path` meanwhile
// (nothing made).
Result<MadeLog, SessionError> make_locked_log(const std::filesystem::path& path,
                                              const LockWait& wait, base::FileOps& ops) {
  const std::filesystem::path temp = session_temporary(path);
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
  auto give_up = [&](int error) -> Result<MadeLog, SessionError> {
    (void)ops.unlink(temp.c_str());
    return Err(SessionError::io_errno(error));
  };
  // Made just now under a name of its own: no one else holds it.
  if (auto locked = base::try_lock_file(fd.get(), base::FileLockMode::kExclusive, ops); !locked) {
    return give_up(locked.error().end == base::FileLockEnd::kRefused ? locked.error().error_number
                                                                     : EWOULDBLOCK);
  }
  bool temp_gone = false;
  const int placed = place_without_replacing(temp, path, ops, temp_gone);
  if (placed != 0 && placed != EEXIST && placed != kNoPlacing) return give_up(placed);
  if (!temp_gone) (void)ops.unlink(temp.c_str());
  if (placed == EEXIST) return MadeLog{};
  if (placed == 0) return MadeLog{std::move(fd), true};
  // Created where it stands: a writer that finds it before its lock is
  // taken is let finish first.
  fd.reset(ops.open(path.c_str(), flags, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return MadeLog{};
    return Err(SessionError::io_errno(errno));
  }
  if (auto locked = lock_file_within(fd.get(), wait, ops); !locked) {
    (void)ops.unlink(path.c_str());
    if (locked.error().error_number != 0) {
      return Err(SessionError::io_errno(locked.error().error_number));
    }
    return Err(SessionError::io("the new log stayed locked by another process"));
  }
  struct stat st {};
  if (ops.fstat(fd.get(), &st) != 0) return Err(SessionError::io_errno(errno));
  return MadeLog{std::move(fd), st.st_size == 0};
}

}  // namespace

Result<base::UniqueFd, SessionError> open_door_folder(const std::filesystem::path& folder,
                                                      std::string_view what, base::FileOps& ops,
                                                      std::vector<std::filesystem::path>& made) {
  const std::filesystem::path root = folder.parent_path();
  auto refused = [&](int error) {
    return SessionError::io(std::string(what) + " " + path_display(folder) + ": " +
                            os_error_text(error));
  };
  const int root_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  base::UniqueFd root_fd(ops.open(root.empty() ? "." : root.c_str(), root_flags, 0));
  if (!root_fd.valid() && errno == ENOENT) {
    // The first session of a root makes the root.
    if (auto dirs = make_directories(root, ops, &made); !dirs) return Err(refused(dirs.error()));
    root_fd.reset(ops.open(root.c_str(), root_flags, 0));
  }
  if (!root_fd.valid()) return Err(refused(errno));
  const std::string components[] = {folder.filename().native()};
  auto dir = base::open_directory_beneath(root_fd.get(), components, std::nullopt, ops);
  if (!dir && dir.error().kind == base::BeneathError::Kind::kMissing) {
    if (ops.mkdirat(root_fd.get(), components[0].c_str(), 0777) == 0) made.push_back(folder);
    dir = base::open_directory_beneath(root_fd.get(), components, 0777, ops);
  }
  if (!dir) {
    return Err(SessionError::io(std::string(what) + " cannot be used: " +
                                base::beneath_error_text(path_display(root), dir.error())));
  }
  return std::move(*dir);
}

namespace {

// The lock folder of `lock` (a lock file's name): open_door_folder.
Result<base::UniqueFd, SessionError> open_lock_folder(const std::filesystem::path& lock,
                                                      base::FileOps& ops,
                                                      std::vector<std::filesystem::path>& made) {
  return open_door_folder(lock.parent_path(), "the session lock folder", ops, made);
}

// Takes the lock of the session's lock file `lock` (made when missing, with
// its folder), waiting as `wait` says; only the file at its name once
// locked counts (a holder may have removed the one this call opened). The
// lock folder's descriptor goes to `folder`. A lock the system refuses
// leaves nothing this call made. An invalid descriptor, and no error, when
// the lock file's name is too long for the folder: then no file of the
// session can be in the sessions root either (its names are longer still).
Result<base::UniqueFd, SessionError> lock_session_file(const std::filesystem::path& lock,
                                                       const LockWait& wait, base::FileOps& ops,
                                                       const std::string& session_id,
                                                       base::UniqueFd& folder) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const std::string name = lock.filename().native();
  for (;;) {
    if (wait.stop.stop_requested()) return Err(SessionError::io("cancelled"));
    std::vector<std::filesystem::path> made_dirs;
    auto opened_folder = open_lock_folder(lock, ops, made_dirs);
    if (!opened_folder) return Err(std::move(opened_folder).error());
    folder = std::move(*opened_folder);
    const int dir = folder.get();
    auto refused = [&](int error) {
      return SessionError::io("the session lock file " + path_display(lock) + ": " +
                              os_error_text(error));
    };
    bool made = false;
    base::UniqueFd fd(ops.openat(dir, name.c_str(), flags, 0));
    if (!fd.valid() && errno == ENOENT) {
      fd.reset(ops.openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0666));
      made = fd.valid();
      // Made by another holder meanwhile: that one is taken.
      if (!fd.valid() && errno == EEXIST) continue;
    }
    if (!fd.valid()) {
      if (errno == ENAMETOOLONG) return base::UniqueFd();
      return Err(refused(errno));
    }
    if (auto locked = lock_file_within(fd.get(), wait, ops); !locked) {
      if (locked.error().error_number != 0) {
        if (made) {
          fd.reset();
          (void)ops.unlinkat(dir, name.c_str(), 0);
          for (auto made_dir = made_dirs.rbegin(); made_dir != made_dirs.rend(); ++made_dir) {
            (void)::rmdir(made_dir->c_str());
          }
        }
        return Err(SessionError::io_errno(locked.error().error_number));
      }
      if (locked.error().end == LockWaitEnd::kCancelled) return Err(SessionError::io("cancelled"));
      return Err(SessionError::locked(session_id));
    }
    struct stat held {};
    struct stat now {};
    if (ops.fstat(fd.get(), &held) != 0) return Err(refused(errno));
    if (ops.fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
      if (same_file(held, now)) return fd;
    } else if (errno != ENOENT) {
      return Err(refused(errno));
    }
  }
}

// What the process learnt of folders: whether each folds letter case.
struct FoldingFolders {
  std::mutex mu;
  std::map<std::string, bool, std::less<>> folds;
};

FoldingFolders& folding_folders() {
  static FoldingFolders* const instance = new FoldingFolders;
  return *instance;
}

std::string swap_ascii_case(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

}  // namespace

bool entry_spelled_as(const std::filesystem::path& path, base::FileOps& ops) {
  const std::string name = path.filename().native();
  const std::string swapped = swap_ascii_case(name);
  if (swapped == name) return true;
  const std::string dir = path.parent_path().native();
  FoldingFolders& known = folding_folders();
  std::optional<bool> folds;
  {
    std::lock_guard lock(known.mu);
    if (auto it = known.folds.find(dir); it != known.folds.end()) folds = it->second;
  }
  if (folds && !*folds) return true;
  if (!folds) {
    struct stat st {};
    struct stat other {};
    if (ops.lstat(path.c_str(), &st) != 0) return true;
    const std::filesystem::path other_path = path.parent_path() / swapped;
    if (ops.lstat(other_path.c_str(), &other) != 0) {
      if (errno != ENOENT) return true;
      folds = false;
    } else {
      folds = same_file(st, other);
    }
    std::lock_guard lock(known.mu);
    known.folds.emplace(dir, *folds);
    if (!*folds) return true;
  }
  // A folding folder: the entry is ours only when it is spelled so.
  const int fd = ops.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return true;
  auto entries = base::list_open_dir(fd, ops);
  if (!entries) return true;
  bool found_other = false;
  for (const auto& entry : *entries) {
    if (entry.first == name) return true;
    if (base::ascii_lower(entry.first) == base::ascii_lower(name)) found_other = true;
  }
  return !found_other;
}

bool entry_spelled_at(int dir_fd, const std::string& name, base::FileOps& ops) {
  const std::string swapped = swap_ascii_case(name);
  if (swapped == name) return true;
  struct stat st {};
  struct stat other {};
  if (ops.fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (ops.fstatat(dir_fd, swapped.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(st, other)) {
    return true;
  }
  // Both spellings reach one entry: the folder folds, and its listing
  // tells how the entry is spelled. One that cannot be read proves nothing
  // is ours.
  const int fd = ops.openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  auto entries = base::list_open_dir(fd, ops);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry.first == name) return true;
  }
  return false;
}

Result<void, SessionError> check_names_fit(const std::filesystem::path& sessions_root,
                                           std::string_view session_id) {
  const std::size_t stem = file_stem(session_id).size();
  const std::size_t limit = base::known_file_name_limit(sessions_root);
  if (stem + kLongestNameBeyondStem <= limit) return {};
  const std::size_t most = limit > kLongestNameBeyondStem ? limit - kLongestNameBeyondStem : 0;
  return Err(SessionError::name_too_long(
      "a session id may have at most " + std::to_string(most) +
      " characters here, so that the names of its files (up to \"<id>.compaction.json\") "
      "fit the " +
      std::to_string(limit) + " bytes a file name in " + path_display(sessions_root) +
      " may have; this one has " + std::to_string(stem)));
}

namespace {

// ".<pid>.<12 hex>.tmp" at its longest (PID_MAX_LIMIT, 4194304: 7 digits).
constexpr std::size_t kTemporaryTail =
    std::string_view(".4194304.").size() + 12 + std::string_view(".tmp").size();

// What a session file's temporaries are named after, in a folder whose
// names may have `limit` bytes: the file's own name where its temporary
// fits; else as much of it as leaves room for "~" and the digest of the
// whole (stable across processes, as a deletion that looks for what
// another process left needs).
std::string temporary_base(const std::string& name, std::size_t limit) {
  if (name.size() + kTemporaryTail <= limit) return name;
  return base::name_within(name, "~" + base::name_digest(name),
                           limit > kTemporaryTail ? limit - kTemporaryTail : 0);
}

}  // namespace

std::filesystem::path session_temporary(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  const std::size_t limit = base::known_file_name_limit(dir);
  return dir /
         base::temporary_name_for(dir / temporary_base(target.filename().native(), limit), limit);
}

bool is_session_temporary(std::string_view entry, const SessionFileNames& names) {
  // No limit: a name cut otherwise (by an older writer) is never taken for
  // this session's, since another session's could be cut to the same.
  constexpr std::size_t kUncut = std::numeric_limits<std::size_t>::max();
  const std::size_t limit = base::known_file_name_limit(names.log.parent_path());
  for (const std::filesystem::path* target : {&names.log, &names.compaction, &names.meta}) {
    if (base::is_temporary_name_for(entry, temporary_base(target->filename().native(), limit),
                                    kUncut)) {
      return true;
    }
  }
  return false;
}

SessionFileNames session_file_names(const std::filesystem::path& sessions_root,
                                    const std::filesystem::path& images_root,
                                    std::string_view session_id) {
  const std::string stem = file_stem(session_id);
  return SessionFileNames{sessions_root / (stem + std::string(kLogSuffix)),
                          sessions_root / (stem + ".compaction.json"),
                          sessions_root / (stem + ".meta.json"), images_root / stem,
                          sessions_root / kSessionLocksDir / (stem + ".lock")};
}

SessionFiles::SessionFiles(const std::filesystem::path& sessions_root,
                           const std::filesystem::path& images_root, std::string session_id)
    : session_id_(std::move(session_id)),
      names_(session_file_names(sessions_root, images_root, session_id_)) {}

void HeldSession::unmake_created(base::FileOps& ops) {
  if (!created || !fd.valid()) return;
  struct stat now {};
  if (stat_path(names_.log, &now, ops) == 0 && same_file(now, st)) {
    (void)ops.unlink(names_.log.c_str());
  }
  created = false;
}

void HeldSession::remove_lock_file(base::FileOps& ops) {
  if (!session_lock_.valid() || !lock_dir_.valid()) return;
  // Only the file this hold locked: what stands at the name is judged
  // first (nothing but a holder removes or makes a lock file meanwhile).
  const std::string name = names_.lock.filename().native();
  struct stat held {};
  struct stat now {};
  if (ops.fstat(session_lock_.get(), &held) != 0 ||
      ops.fstatat(lock_dir_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(held, now)) {
    return;
  }
  (void)ops.unlinkat(lock_dir_.get(), name.c_str(), 0);
}

void HeldSession::release_lock_file() {
  if (session_lock_.valid() && ops_ != nullptr) remove_lock_file(*ops_);
  session_lock_.reset();
  lock_dir_.reset();
}

Result<HeldSession, SessionError> SessionFiles::hold(DoorPurpose purpose, const LockWait& wait,
                                                     const DeletionCheck& check, base::FileOps& ops,
                                                     const DoorHook& hook) const {
  const std::filesystem::path& path = names_.log;
  auto waited = [&](LockWaitEnd end) {
    return end == LockWaitEnd::kCancelled ? SessionError::cancelled()
                                          : SessionError::locked(session_id_);
  };
  // An append that finds no log after its wait, where one was when it
  // began, waited behind the session's deletion: it must not make it again.
  bool existed = false;
  if (purpose == DoorPurpose::kAppend) {
    struct stat before {};
    existed = stat_path(path, &before, ops) == 0 && entry_spelled_as(path, ops);
  }
  // An id some name of whose files would not fit is refused before
  // anything is made; the deletion takes such names as missing files.
  if (purpose != DoorPurpose::kRemove) {
    if (auto fits = check_names_fit(names_.log.parent_path(), session_id_); !fits) {
      return Err(std::move(fits).error());
    }
  }
  auto lock = LogLock::acquire_within(path, wait);
  if (!lock) return Err(waited(lock.error()));
  HeldSession held(std::move(*lock), names_, ops);
  // With the locks held, what may have changed while this one waited.
  auto checked = [&]() -> Result<HeldSession, SessionError> {
    if (purpose != DoorPurpose::kRemove && check) {
      if (auto ok = check(); !ok) {
        // The lock file of a refused holder goes with its hold.
        held.unmake_created(ops);
        return Err(std::move(ok).error());
      }
    }
    if (hook) hook(session_id_, purpose);
    return std::move(held);
  };
  const bool appends = purpose == DoorPurpose::kAppend || purpose == DoorPurpose::kAppendBound;
  const bool makes = purpose == DoorPurpose::kAppend || purpose == DoorPurpose::kWrite;
  // Once another process has replaced the file this one opened, the id of
  // that file's first record: the file at the path must be a rewrite of it.
  std::optional<std::string> follows;
  for (;;) {
    if (wait.stop.stop_requested()) return Err(SessionError::cancelled());
    held.fd.reset();
    held.release_lock_file();
    held.readable = true;
    held.created = false;
    int open_error = 0;
    if (!appends) {
      // Without waiting for a FIFO's writer; what it opened is looked at
      // once locked (a regular file only).
      const int fd = ops.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
      if (fd >= 0) {
        held.fd.reset(fd);
      } else {
        open_error = errno;
        // A name too long for the folder: no log can be there (only the
        // deletion comes here with such an id, check_names_fit).
        if (open_error != ENOENT && open_error != ENAMETOOLONG) {
          return Err(SessionError::io_errno(open_error));
        }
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
      } else {
        open_error = errno;
        if (open_error != ENOENT) return Err(SessionError::io_errno(open_error));
      }
    }
    // Another session's log under another spelling of the name (a folder
    // that folds letter case) is no log of this one.
    bool foreign = false;
    if (held.fd.valid() && !entry_spelled_as(path, ops)) {
      held.fd.reset();
      foreign = true;
    }
    if (!held.fd.valid()) {
      if (follows && purpose != DoorPurpose::kRemove)
        return Err(SessionError::deleted(session_id_));
      // A writer that knew the log never makes it again.
      if (purpose == DoorPurpose::kAppendBound || (purpose == DoorPurpose::kAppend && existed)) {
        return Err(SessionError::deleted(session_id_));
      }
      if (purpose == DoorPurpose::kBind) return checked();
      // Every holder but the deletion writes the session's files (a log
      // made, a summary saved beside another session's log): none may
      // make or replace a file whose name that session's log has taken.
      if (foreign && purpose != DoorPurpose::kRemove) {
        return Err(SessionError::io("the file name of session '" + session_id_ +
                                    "' is another session's on this folder, which ignores "
                                    "letter case"));
      }
      // No log: the session is held by its lock file, and judged again.
      auto locked = lock_session_file(names_.lock, wait, ops, session_id_, held.lock_dir_);
      if (!locked) return Err(std::move(locked).error());
      held.session_lock_ = std::move(*locked);
      struct stat now {};
      if (!foreign && stat_path(path, &now, ops) == 0) continue;
      if (!makes) return checked();
      auto made = make_locked_log(path, wait, ops);
      if (!made) return Err(std::move(made).error());
      // Another writer made it meanwhile (one not keeping to the lock
      // file): that one is locked like any log.
      if (!made->fd.valid()) continue;
      held.fd = std::move(made->fd);
      held.created = made->empty;
      held.readable = true;
      // The log stands and is locked: it holds the session from now on.
      held.release_lock_file();
    } else if (auto locked = lock_file_within(held.fd.get(), wait, ops); !locked) {
      if (locked.error().error_number != 0) {
        return Err(SessionError::io_errno(locked.error().error_number));
      }
      return Err(waited(locked.error().end));
    }
    if (ops.fstat(held.fd.get(), &held.st) != 0) return Err(SessionError::io_errno(errno));
    if (S_ISDIR(held.st.st_mode)) return Err(SessionError::io_errno(EISDIR));
    if (!S_ISREG(held.st.st_mode)) return Err(SessionError::io("not a regular file"));
    if (follows && purpose != DoorPurpose::kRemove &&
        (!held.readable || first_record_id_of_file(held.fd.get()) != follows)) {
      return Err(SessionError::deleted(session_id_));
    }
    // Another process may have replaced the log (a rewrite) or removed it
    // (a deletion) while this one waited for its lock: only the file at the
    // path is acted on.
    struct stat now {};
    if (stat_path(path, &now, ops) != 0) {
      if (errno != ENOENT) return Err(SessionError::io_errno(errno));
      // Removed while this one waited: the deletion's own goes on with the
      // lock file.
      if (purpose == DoorPurpose::kRemove) continue;
      return Err(SessionError::deleted(session_id_));
    }
    if (same_file(now, held.st)) return checked();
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

namespace {

// Creates `path` exclusively (bits `mode` before the umask) and writes
// `contents` there whole: written, given the bits asked for (also those the
// umask or a write cleared), flushed and closed. False when something is
// there; an errno value when a step fails, and then the file is removed.
Result<bool, int> write_new_file(const std::filesystem::path& path, std::string_view contents,
                                 mode_t mode, base::FileOps& ops) {
  base::UniqueFd fd(
      ops.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return Err(errno);
  }
  int error = base::write_all(fd.get(), contents, ops);
  if (error == 0 && (mode & ~mode_t{0777}) != 0 && ops.fchmod(fd.get(), mode & 07777) != 0) {
    error = errno;
  }
  if (error == 0 && ops.fsync(fd.get()) != 0) error = errno;
  if (ops.close(fd.release()) != 0 && error == 0) error = errno;
  if (error == 0) return true;
  (void)ops.unlink(path.c_str());
  return Err(error);
}

}  // namespace

Result<bool, int> publish_new_file(const std::filesystem::path& path, std::string_view contents,
                                   mode_t mode, base::FileOps& ops) {
  const std::filesystem::path temp = session_temporary(path);
  auto written = write_new_file(temp, contents, mode, ops);
  if (!written) return Err(written.error());
  if (!*written) return Err(EEXIST);
  bool temp_gone = false;
  const int placed = place_without_replacing(temp, path, ops, temp_gone);
  if (!temp_gone) (void)ops.unlink(temp.c_str());
  if (placed == EEXIST) return false;
  if (placed == kNoPlacing) return write_new_file(path, contents, mode, ops);
  if (placed != 0) return Err(placed);
  return true;
}

}  // namespace tessaron::session
