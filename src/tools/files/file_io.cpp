#include "tools/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/capped_read.h"
#include "base/fd_write.h"
#include "base/file_name_limit.h"
#include "base/in_place_replace.h"
#include "base/stuck_steps.h"
#include "base/uuid.h"
#include "tools/util/scratch_folders.h"

namespace tessaron::tools::files {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor when it goes, through the calls that opened it.
struct Fd {
  base::FileOps& ops;
  int fd = -1;
  explicit Fd(base::FileOps& with) : ops(with) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ops.close(fd);
  }
};

// Opens `path` with `flags | O_NONBLOCK | O_CLOEXEC` and checks it is a
// regular file (for which O_NONBLOCK changes nothing: it is left set); its
// status in `st`, and in `mount` the unique id of the mount it lies on,
// where the kernel tells it (base::status_on_mount).
base::Result<int, int> open_regular(int dir_fd, const char* name, int flags, struct stat* st,
                                    Fd& holder, std::optional<std::uint64_t>* mount) {
  holder.fd = holder.ops.openat(dir_fd, name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (holder.fd < 0) return base::Err(errno);
  if (const int error = base::status_on_mount(holder.ops, holder.fd, st, mount)) {
    return base::Err(error);
  }
  if (S_ISDIR(st->st_mode)) return base::Err(EISDIR);
  if (!S_ISREG(st->st_mode)) return base::Err(-1);
  return holder.fd;
}

// open_regular's error as its text: -1 is kNotRegularFile.
std::string open_error_text(int error) {
  return error == -1 ? std::string(kNotRegularFile) : errno_text(error);
}

// The old content of the file open for reading and writing at `fd` (at
// its start), whose status is `st`: its size, and its first bytes as far
// as `reach` (the new content's length: only those are at stake), read
// into `bytes`, counted as held by the step that reads them (`held`).
// Where they cannot be read, only the size is known, and the reservation
// alone guards them.
base::OldContent read_before(int fd, const struct stat& st, std::size_t reach,
                             std::optional<std::string>& bytes,
                             std::optional<base::HeldByStep>& held,
                             std::optional<std::uint64_t> mount) {
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  held.emplace(std::min(size, reach));
  std::string read(std::min(size, reach), '\0');
  std::size_t got = 0;
  while (got < read.size()) {
    // At its offset: the write starts where the file does.
    const ssize_t n = ::pread(fd, read.data() + got, read.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, size, st.st_blocks, mount};
    if (n == 0) break;  // shorter than it said: what it holds is what was read
    got += static_cast<std::size_t>(n);
  }
  read.resize(got);
  bytes = std::move(read);
  return {std::string_view(*bytes), got < std::min(size, reach) ? got : size, st.st_blocks, mount};
}

// Where a file's old content is kept when it could not be put back: a new
// file beside it, "<name>.before-write-<8 hex>" (the name cut to fit the
// folder), mode 0600, flushed. Its name, or the errno.
base::Result<std::string, int> keep_beside(base::FileOps& ops, int dir_fd, const std::string& name,
                                           std::string_view bytes) {
  const std::size_t limit = base::file_name_limit_at(dir_fd);
  int error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    // Not a temporary's form: no sweep of temporaries takes it.
    const std::string kept =
        base::name_within(name, ".before-write-" + base::new_uuid_v4().substr(0, 8), limit);
    const int fd = ops.openat(dir_fd, kept.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = errno;
      continue;
    }
    error = base::write_all(fd, bytes, ops);
    if (error == 0 && ops.fsync(fd) != 0) error = errno;
    if (ops.close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return kept;
    ops.unlinkat(dir_fd, kept.c_str(), 0);
    return base::Err(error);
  }
  return base::Err(error);
}

// The failure's text: the error alone where the file holds what it held
// (or, made by this call, is gone); else what it holds now and where its
// old content is.
std::string failure_text(const base::InPlaceFailure& failure, const base::OldContent& old,
                         const std::string& place_kept) {
  std::string text = errno_text(failure.error);
  if (failure.as_it_was) return text;
  text += "; the file was changed and its old content could not be put back";
  if (failure.restore_error != 0) text += " (" + errno_text(failure.restore_error) + ")";
  text += ": it now holds part of its old content and the start of the new";
  if (!old.bytes) return text + "; its old content was not kept (it could not be read)";
  return text + "; " + place_kept;
}

// Replaces the content of the file open at `fd.fd` (entry `name` of the
// folder open at `dir_fd`, named `place` in the call's answer), whose old
// content is `old`, by `content` in place (base::replace_in_place) and
// closes it; a failed close is the write's failure (a full disk can show
// only there). Where the old content could not be put back it is kept in a
// file beside, named in the error. A file this call made (`made`) that
// cannot be filled is removed, while its name still holds it.
base::Result<void, std::string> replace_content(Fd& fd, int dir_fd, const char* name,
                                                std::string_view place, std::string_view content,
                                                const base::OldContent& old, bool made) {
  auto replaced = base::replace_in_place(fd.ops, fd.fd, content, old);
  if (!replaced) {
    const base::InPlaceFailure& failure = replaced.error();
    if (made) {
      struct stat held {};
      struct stat there {};
      const bool ours = fd.ops.fstat(fd.fd, &held) == 0 &&
                        fd.ops.fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                        held.st_dev == there.st_dev && held.st_ino == there.st_ino;
      // Where the name no longer holds it, nothing of this call is there.
      if (!ours || fd.ops.unlinkat(dir_fd, name, 0) == 0) {
        return base::Err(errno_text(failure.error));
      }
      const int not_removed = errno;
      return base::Err(
          errno_text(failure.error) + "; the file it made could not be removed (" +
          errno_text(not_removed) + ")" +
          (failure.as_it_was ? ": it is empty" : ": it holds part of the new content"));
    }
    std::string place_kept;
    if (!failure.as_it_was && old.bytes) {
      // Only the bytes the new content covered are held; the file still
      // holds the rest, past them (it is cut only once the new ones stand).
      const std::string_view covered = old.bytes->substr(0, std::min(old.size, content.size()));
      auto kept = keep_beside(fd.ops, dir_fd, name, covered);
      const std::string what =
          covered.size() < old.size
              ? "its old content's first " + std::to_string(covered.size()) + " bytes are"
              : "its old content is";
      place_kept =
          kept ? what + " kept in " + (std::filesystem::path(place).parent_path() / *kept).string()
               : "its old content could not be kept beside it (" + errno_text(kept.error()) + ")";
      if (kept && covered.size() < old.size) {
        place_kept +=
            "; the rest of it is still in the file from byte " + std::to_string(covered.size());
      }
    }
    return base::Err(failure_text(failure, old, place_kept));
  }
  const int closing = fd.fd;
  fd.fd = -1;
  if (fd.ops.close(closing) != 0) {
    return base::Err(errno_text(errno) +
                     "; the file holds the new content, but it may not all have reached the disk");
  }
  return {};
}

base::Err<std::string> refused() { return base::Err(std::string(kRefusedByCancel)); }

}  // namespace

base::Result<std::string, FileReadError> read_capped_regular_file(const std::filesystem::path& path,
                                                                  std::size_t cap) {
  auto content = base::read_regular_file_capped(path, cap);
  if (!content)
    return base::Err(FileReadError{content.error().too_large, content.error().message()});
  return std::move(*content);
}

base::Result<std::string, FileReadError> read_capped_open_file(int fd, std::size_t cap,
                                                               std::size_t size) {
  // A file that reports no size (those under /proc) is read in pieces of
  // the usual size: some refuse reads of other sizes.
  auto content = base::read_capped(fd, cap, {}, size > 0 ? std::optional(size) : std::nullopt);
  if (!content)
    return base::Err(FileReadError{content.error().too_large, content.error().message()});
  return std::move(*content);
}

base::Result<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                         std::size_t cap) {
  auto content = read_capped_regular_file(path, cap);
  if (!content) return base::Err(std::move(content.error().text));
  return std::move(*content);
}

base::Result<void, std::string> make_folders_for(base::FileTarget& target,
                                                 const SessionStanding* session,
                                                 const Change& change) {
  if (target.missing.empty() && target.made_aside.empty()) return {};
  if (!change.gate.begin(change.place)) return refused();
  return util::make_missing_folders(target, session);
}

base::Result<void, std::string> write_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                      std::string_view content,
                                                      const Change& change, OpenFinal final,
                                                      const EntryLook& looked) {
  // A name that ends in a separator names the folder itself.
  const char* const at = name.empty() ? "." : name.c_str();
  struct stat st {};
  // A FIFO without a reader would fail the open with a less clear text.
  const bool follow = final == OpenFinal::kFollow;
  const bool there =
      looked.done ? looked.status.has_value()
                  : change.ops.fstatat(dir_fd, at, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  if (looked.status) st = *looked.status;
  if (there && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && (follow || !S_ISLNK(st.st_mode))) {
    return base::Err(std::string(kNotRegularFile));
  }
  const int final_flags = follow ? 0 : O_NOFOLLOW;
  Fd fd(change.ops);
  // The old bytes, and their count with the step, which outlives them.
  std::optional<base::HeldByStep> held_old;
  std::optional<std::string> old_bytes;
  base::OldContent old;
  std::optional<std::uint64_t> mount;
  // Opens the file that is there as it is, for reading too, so that its
  // old content can be put back; one that may only be written is opened
  // for writing, and the reservation alone guards it.
  auto open_existing = [&]() -> base::Result<int, int> {
    auto opened = open_regular(dir_fd, at, final_flags | O_RDWR, &st, fd, &mount);
    if (!opened && opened.error() == EACCES) {
      opened = open_regular(dir_fd, at, final_flags | O_WRONLY, &st, fd, &mount);
      if (opened) old = {std::nullopt, static_cast<std::size_t>(st.st_size), st.st_blocks, mount};
      return opened;
    }
    if (opened) old = read_before(fd.fd, st, content.size(), old_bytes, held_old, mount);
    return opened;
  };
  // A file that is there is opened as it is: the open may return seconds
  // late (a share), after the call's cancel was answered, and must then
  // have changed nothing. One gone meanwhile is made as a missing one.
  bool open = false;
  if (there) {
    auto opened = open_existing();
    if (opened) {
      open = true;
    } else if (opened.error() != ENOENT) {
      return base::Err(open_error_text(opened.error()));
    }
  }
  // Making the file is already a change.
  if (!change.gate.begin(change.place)) return refused();
  bool made = false;
  if (!open) {
    // Made only where nothing is there, so that a file that fails to fill
    // is removed only when it is this call's; one put there meanwhile is
    // written as any that is there.
    auto opened =
        open_regular(dir_fd, at, final_flags | O_WRONLY | O_CREAT | O_EXCL, &st, fd, &mount);
    if (opened) {
      made = true;
      old = {std::string_view(), 0, 0, mount};
    } else if (opened.error() == EEXIST) {
      opened = open_existing();
      // A link to nothing, where links are followed: the file is made
      // where it leads, as the create without O_EXCL made it.
      if (!opened && opened.error() == ENOENT && follow) {
        opened = open_regular(dir_fd, at, O_WRONLY | O_CREAT, &st, fd, &mount);
        old = {std::string_view(), 0, 0, mount};
      }
    }
    if (!opened) return base::Err(open_error_text(opened.error()));
  }
  return replace_content(fd, dir_fd, at, change.place, content, old, made);
}

base::Result<HeldRegularFile, std::string> HeldRegularFile::open_at(int dir_fd,
                                                                    const std::string& name) {
  const char* const at = name.empty() ? "." : name.c_str();
  base::UniqueFd fd(
      ::openat(dir_fd, at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::Err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Err(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return base::Err(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Err(std::string(kNotRegularFile));
  return HeldRegularFile(dir_fd, name, std::move(fd), st.st_dev, st.st_ino);
}

base::Result<std::string, std::string> HeldRegularFile::read(std::size_t cap) const {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return base::Err(errno_text(errno));
  auto content = base::read_capped(fd_.get(), cap);
  if (!content) return base::Err(content.error().message());
  return std::move(*content);
}

base::Result<void, std::string> HeldRegularFile::rewrite(std::string_view content,
                                                         std::string_view old_content,
                                                         const Change& change) const {
  const char* const at = name_.empty() ? "." : name_.c_str();
  Fd fd(change.ops);
  struct stat st {};
  std::optional<std::uint64_t> mount;
  auto opened = open_regular(dir_fd_, at, O_WRONLY | O_NOFOLLOW, &st, fd, &mount);
  if (!opened) return base::Err(open_error_text(opened.error()));
  if (st.st_dev != dev_ || st.st_ino != ino_) {
    return base::Err(std::string("the file was replaced while it was edited"));
  }
  if (!change.gate.begin(change.place)) return refused();
  return replace_content(fd, dir_fd_, at, change.place, content,
                         {old_content, old_content.size(), st.st_blocks, mount}, false);
}

}  // namespace tessaron::tools::files
