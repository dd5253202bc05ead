/*
 * Keeps one locked file per live run of a session and lets a deletion write into it, so that the
 * run later learns its session is gone. RunMark::make creates, locks and heads the record;
 * mark_runs_deleted, called by the deletion, lists the same folder and tells live from ended by
 * trying the lock. A live run's record gets a line appended, which deletions() reads back, while a
 * free one is unlinked. Both sides meet only in the file, through the name prefix, the first line
 * and the lock.
 */
#include "session/run_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fd_write.h"
#include "base/file_lock.h"
#include "base/file_name_limit.h"
#include "base/remove_tree.h"
#include "base/uuid.h"
#include "session/layout.h"
#include "session/log_lock.h"
#include "session/session_files.h"

namespace tessaron::session {

namespace {

using base::Err;
using base::Result;

constexpr std::string_view kWhat = "the session run folder";
constexpr std::string_view kSuffix = ".run";
// A record holds its stem and a line per deletion: far below this.
constexpr std::size_t kMaxRecordBytes = 1 << 16;

std::string prefix_of(std::string_view stem) { return base::name_digest(stem) + "."; }

bool is_record_of(std::string_view name, std::string_view prefix) {
  // The strict size test asks for at least one character between prefix and suffix, and keeps the
  // two from overlapping: with the prefix "ab.", the name "ab.run" starts and ends rightly but has
  // 6 characters where more than 7 are needed.
  return name.size() > prefix.size() + kSuffix.size() && name.starts_with(prefix) &&
         name.ends_with(kSuffix);
}

// The whole record open at `fd`, from its start; nullopt when unreadable.
std::optional<std::string> read_record(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so concurrent
    // readers of one descriptor do not disturb each other.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so a record of exactly 65536 bytes is still read and one byte more
    // makes it unreadable.
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
}

std::string deletion_line(const std::optional<std::filesystem::path>& scratch_folder) {
  nlohmann::json line = nlohmann::json::object();
  if (scratch_folder) line["scratch_folder"] = scratch_folder->string();
  // The dump escapes a newline inside a path, so one deletion stays one line.
  return line.dump() + "\n";
}

// Whether the name `name` in `dir` still names the file open at `fd`.
bool names_file(int dir, const std::string& name, int fd, base::FileOps& ops) {
  struct stat held {};
  struct stat now {};
  // A failed stat counts as "no", so callers then leave the name in place. Without following
  // links, a link under that name is not taken for the file it points to.
  return ops.fstat(fd, &held) == 0 &&
         ops.fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

RunMark::~RunMark() {
  if (!fd_.valid() || !dir_.valid()) return;
  // The members close after this body, so the lock is still held while the name goes. A name
  // already removed, or now naming another file, is left alone.
  if (names_file(dir_.get(), name_, fd_.get(), *ops_)) {
    (void)ops_->unlinkat(dir_.get(), name_.c_str(), 0);
  }
}

Result<std::unique_ptr<RunMark>, SessionError> RunMark::make(
    const std::filesystem::path& sessions_root, std::string_view session_id,
    const base::WaitBounds& bounds, base::FileOps& ops) {
  std::vector<std::filesystem::path> made;
  auto dir = open_door_folder(sessions_root / kSessionRunsDir, kWhat, ops, made);
  if (!dir) return Err(std::move(dir).error());
  const std::string stem = file_stem(session_id);
  std::string random = base::new_uuid_v4();
  std::erase(random, '-');
  const std::string name = prefix_of(stem) + random + std::string(kSuffix);
  auto refused = [&](int error) {
    return SessionError::io("the session run record " +
                            path_display(sessions_root / kSessionRunsDir / name) + ": " +
                            os_error_text(error));
  };
  base::UniqueFd fd(ops.openat(dir->get(), name.c_str(),
                               O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0666));
  if (!fd.valid()) return Err(refused(errno));
  // From here on the mark owns the file: each failed return below destroys it, which removes the
  // record again. It keeps a pointer to `ops`, which must outlive it.
  std::unique_ptr<RunMark> mark(new RunMark(std::move(*dir), std::move(fd), name, ops));
  // Locked before its first line is there: a deletion that finds the lock
  // free before that removes the record, and this run then reads the
  // intent that deletion wrote before it looked.
  // Only a deletion's look holds it meanwhile, for a few calls; one that
  // outlasts the bound is refused like any other failure to lock.
  if (auto locked = base::lock_file(mark->fd_.get(), base::FileLockMode::kShared, bounds, ops);
      !locked && !locked.error().unsupported()) {
    // Only a refused lock carries its own error number; any other end of the wait is reported as
    // EWOULDBLOCK. A lock that is unsupported does not come here, and the run goes on without one.
    return Err(refused(locked.error().end == base::FileLockEnd::kRefused
                           ? locked.error().error_number
                           : EWOULDBLOCK));
  }
  if (base::write_all(mark->fd_.get(), stem + "\n", ops) != 0) return Err(refused(errno));
  return mark;
}

Result<void, SessionError> RunMark::note_deleted(
    const std::vector<std::filesystem::path>& scratch_folders) const {
  std::string lines;
  for (const std::filesystem::path& folder : scratch_folders) lines += deletion_line(folder);
  // An intent without folders must still leave a line, since a record holding just its first line
  // means no deletion.
  if (lines.empty()) lines = deletion_line(std::nullopt);
  if (base::write_all(fd_.get(), lines, *ops_) != 0) {
    return Err(SessionError::io("the session run record " +
                                path_display(std::filesystem::path(kSessionRunsDir) / name_) +
                                ": " + os_error_text(errno)));
  }
  return {};
}

std::optional<std::vector<std::filesystem::path>> RunMark::deletions() const {
  const std::optional<std::string> text = read_record(fd_.get());
  // An engaged but empty result means "deleted, no folder known"; nullopt alone means "not
  // deleted".
  if (!text) return std::vector<std::filesystem::path>{};
  const std::size_t first = text->find('\n');
  // "S\n" ends right after its first line, so nothing was deleted; "S\n{}\n" goes on and yields an
  // empty list.
  if (first == std::string::npos || first + 1 == text->size()) return std::nullopt;
  std::vector<std::filesystem::path> folders;
  std::size_t at = first + 1;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    // A torn last line runs to the end of the text, and `at` then passes the size and ends the
    // loop.
    if (end == std::string::npos) end = text->size();
    // With exceptions off, a line that does not parse becomes a discarded value, which is no
    // object: its folder is lost, but the deletion still counts.
    const nlohmann::json line =
        nlohmann::json::parse(text->begin() + static_cast<std::ptrdiff_t>(at),
                              text->begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (line.is_object() && line.contains("scratch_folder") && line["scratch_folder"].is_string()) {
      folders.emplace_back(line["scratch_folder"].get<std::string>());
    }
    at = end + 1;
  }
  return folders;
}

Result<void, int> mark_runs_deleted(const std::filesystem::path& sessions_root,
                                    std::string_view session_id,
                                    const std::optional<std::filesystem::path>& scratch_folder,
                                    base::FileOps& ops) {
  const base::UniqueFd root(ops.open(sessions_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!root.valid()) return errno == ENOENT ? Result<void, int>{} : Err(errno);
  const base::UniqueFd dir(ops.openat(root.get(), std::string(kSessionRunsDir).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!dir.valid()) return errno == ENOENT ? Result<void, int>{} : Err(errno);
  const int listed = ops.openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (listed < 0) return Err(errno);
  auto entries = base::list_open_dir(listed, ops);
  if (!entries) return Err(entries.error());
  const std::string stem = file_stem(session_id);
  const std::string prefix = prefix_of(stem);
  const std::string line = deletion_line(scratch_folder);
  for (const auto& [name, type] : *entries) {
    // Some file systems report no entry type, so an unknown one is let through and settled by the
    // fstat below.
    if ((type != DT_REG && type != DT_UNKNOWN) || !is_record_of(name, prefix)) continue;
    base::UniqueFd fd(ops.openat(dir.get(), name.c_str(),
                                 O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // its run ended meanwhile
      return Err(errno);
    }
    struct stat st {};
    if (ops.fstat(fd.get(), &st) != 0) return Err(errno);
    if (!S_ISREG(st.st_mode)) continue;
    // Tried without waiting, because a live run keeps its shared lock until it ends. When gained,
    // the lock goes with `fd` at the end of this turn.
    auto locked = base::try_lock_file(fd.get(), base::FileLockMode::kExclusive, ops);
    if (locked) {
      // No run holds it: one killed before it removed its record (or one
      // not yet locked, which reads the intent once it is).
      if (names_file(dir.get(), name, fd.get(), ops))
        (void)ops.unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    // A lock held by a run, or one that is unsupported, falls through to the marking.
    if (locked.error().end == base::FileLockEnd::kRefused && !locked.error().unsupported()) {
      return Err(locked.error().error_number);
    }
    // The record says whose it is.
    const std::optional<std::string> text = read_record(fd.get());
    // The newline in the comparison keeps the stem "ab" from matching a record of "abc". A record
    // whose first line is not yet written is passed over too.
    if (!text || !text->starts_with(stem + "\n")) continue;
    // A failure ends the pass with earlier records already marked. Marking them again only repeats
    // a line, and deletions() then lists that folder twice.
    if (base::write_all(fd.get(), line, ops) != 0) return Err(errno);
  }
  return {};
}

}  // namespace tessaron::session
