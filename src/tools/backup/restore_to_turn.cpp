#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/beneath.h"
#include "base/directory_flush.h"
#include "base/log.h"
#include "base/missing_calls.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/birth_time.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/restore_temporaries.h"
#include "tools/backup/workspace_root.h"
#include "tools/backup/workspace_walk.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// `error` with the path it happened at in front: "<path>: <text>".
BackupError at_path(const std::filesystem::path& path, BackupError error) {
  error.text = path_text(path) + ": " + error.text;
  return error;
}

BackupError errno_at(const std::filesystem::path& path, int error) {
  return at_path(path, BackupError::from_errno(error));
}

// A directory's record and when the turn that recorded it began.
struct RecordedDirectory {
  DirectoryRecord record;
  std::optional<base::SystemTime> began;
};

// The workspace as a rollback reaches it: the session's directory, and each
// recorded path's directory reached from there without following a link
// and without entering one of the runtime's own folders. The directories
// it makes get their recorded mode, owner and group when it ends.
class WorkspaceAccess {
 public:
  WorkspaceAccess(const WorkspaceRoot& root, HeldIds own,
                  std::unordered_map<std::string, RecordedDirectory> records)
      : root_(root), own_(std::move(own)), records_(std::move(records)) {}
  WorkspaceAccess(const WorkspaceAccess&) = delete;
  WorkspaceAccess& operator=(const WorkspaceAccess&) = delete;
  ~WorkspaceAccess() { finish_made_directories(); }

  // Why reaching a path's directory failed: `error` says it, and the flags
  // tell the cases that are no failure for a removal, or no failure at all.
  struct Failure {
    BackupError error;
    bool absent = false;      // a directory on the way is missing or no longer one
    bool missing = false;     // a directory on the way is missing
    bool unreadable = false;  // one on the way cannot be searched or read
    bool own = false;         // one on the way is one of the runtime's own folders
    // What stopped the walk, and where (its path below the workspace).
    base::BeneathError::Kind kind = base::BeneathError::Kind::kSystem;
    std::string at = {};
  };

  bool is_own(const struct stat& st) const { return own_.contains(file_id(st)); }

  // The workspace directory itself gets `record` (mode, and owner and group
  // where permitted) when the rollback ends, after everything below it.
  void finish_root_as(const DirectoryRecord& record) {
    base::UniqueFd fd(::openat(root_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat target;
    if (!fd.valid() || ::fstat(fd.get(), &target) != 0) return;
    target.st_mode = record.mode;
    target.st_uid = record.uid;
    target.st_gid = record.gid;
    made_.insert(made_.begin(), MadeDirectory{std::move(fd), target});
  }

  // The part of `path` below the workspace ("/"-separated), if it lies there.
  std::optional<std::string> relative(const std::filesystem::path& path) const {
    return root_.relative(path);
  }

  // The path a file `relative` to the workspace is named by in answers.
  std::filesystem::path shown(std::string_view relative) const {
    return canonical_walk_path(root_.canonical(), relative);
  }

  // Opens the directory that holds `path`'s last component, making missing
  // directories on the way when `create` is set. The directories the last
  // call went through stay open and are used again as far as the next path
  // shares them, so a rollback never walks from the root once per file.
  Result<base::BeneathEntry, Failure> parent_of(const std::filesystem::path& path, bool create) {
    const std::optional<std::string> relative = root_.relative(path);
    if (!relative) {
      return Err(Failure{BackupError::invalid_input(path_text(path) + " is outside the workspace " +
                                                    path_text(root_.workspace()))});
    }
    auto components = base::beneath_components(*relative);
    if (!components) return Err(Failure{beneath_error(root_.canonical(), components.error())});
    std::string name = std::move(components->back());
    components->pop_back();
    std::size_t keep = 0;
    while (keep < chain_.size() && keep < components->size() &&
           chain_[keep].name == (*components)[keep]) {
      ++keep;
    }
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(keep), chain_.end());
    struct stat existing;  // the nearest directory on the way that this rollback did not make
    if (::fstat(root_.fd(), &existing) != 0) {
      return Err(Failure{errno_at(root_.canonical(), errno)});
    }
    std::string walked;
    for (std::size_t i = 0; i < keep; ++i) {
      if (i > 0) walked.push_back('/');
      walked.append(chain_[i].name);
      if (chain_[i].made) continue;
      existing = chain_[i].st;
      if (create && !chain_[i].noted) {
        note_recorded(i == 0 ? root_.fd() : chain_[i - 1].fd.get(), chain_[i].name, walked,
                      chain_[i].fd, chain_[i].st);
        chain_[i].noted = true;
      }
    }
    // One step at a time, so that each directory is judged before anything
    // is made or looked up inside it.
    for (std::size_t i = keep; i < components->size(); ++i) {
      if (i > 0) walked.push_back('/');
      walked.append((*components)[i]);
      const std::string& component = (*components)[i];
      const int dir = chain_.empty() ? root_.fd() : chain_.back().fd.get();
      const bool made_above = !chain_.empty() && chain_.back().made;
      auto next = base::open_directory_beneath(dir, std::span(&component, 1));
      if (!next && create && next.error().kind == base::BeneathError::Kind::kMissing) {
        auto made = make_directory(dir, component, walked, existing);
        if (!made) {
          return Err(Failure{beneath_error(
              root_.canonical(),
              base::BeneathError{base::BeneathError::Kind::kSystem, walked, made.error()})});
        }
        if (*made) {
          struct stat st;
          if (::fstat((*made)->get(), &st) != 0) return Err(Failure{errno_at(path, errno)});
          chain_.push_back(Step{component, std::move(**made), st, true, true});
          continue;
        }
        // Made by someone else meanwhile: judged like any other.
        next = base::open_directory_beneath(dir, std::span(&component, 1));
      }
      if (!next) {
        base::BeneathError why = next.error();
        why.at = walked;
        Failure failure{beneath_error(root_.canonical(), why)};
        failure.absent = is_absent_beneath(why);
        failure.missing = why.kind == base::BeneathError::Kind::kMissing;
        failure.unreadable = why.kind == base::BeneathError::Kind::kSystem;
        failure.kind = why.kind;
        failure.at = walked;
        return Err(std::move(failure));
      }
      struct stat st;
      if (::fstat(next->get(), &st) != 0) return Err(Failure{errno_at(path, errno)});
      if (is_own(st)) {
        Failure failure{
            BackupError::invalid_input(path_text(path) + " lies inside the runtime's own folders")};
        failure.own = true;
        return Err(std::move(failure));
      }
      bool noted = false;
      if (!made_above) {
        existing = st;
        if (create) {
          note_recorded(dir, component, walked, *next, st);
          noted = true;
        }
      }
      chain_.push_back(Step{component, std::move(*next), st, made_above, noted});
    }
    const int held = chain_.empty() ? root_.fd() : chain_.back().fd.get();
    // A copy of the held descriptor: "." of a directory that may not be
    // searched cannot be opened again.
    base::UniqueFd dir(::fcntl(held, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) return Err(Failure{errno_at(path, errno)});
    return base::BeneathEntry{std::move(dir), std::move(name)};
  }

  // Forgets the directories held open: after something on the way may have
  // moved.
  void forget_held() { chain_.clear(); }

 private:
  // A directory this rollback made, and what it gets at the end.
  struct MadeDirectory {
    base::UniqueFd fd;  // O_PATH or open for reading
    struct stat target;
  };

  // Gives the directory open at `fd` the owner, group and mode of `target`
  // (keep_owner_and_mode). One that may not be read (0300 of its owner)
  // has no descriptor fchmod takes: its mode is set through /proc, without
  // the set-ID bits, and its owner stays. Returns 0 or an errno value.
  static int finish_directory(int fd, const struct stat& target) {
    base::UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid())
      return keep_owner_and_mode(readable.get(), target, base::posix_file_ops());
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const mode_t mode = target.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    return ::chmod(proc.c_str(), mode) == 0 ? 0 : errno;
  }

  // The record the undone turns hold for the directory at `walked` (its
  // path below the workspace), or nullptr.
  const RecordedDirectory* recorded_at(std::string_view walked) const {
    const auto found = records_.find(canonical_walk_path(root_.canonical(), walked).native());
    return found == records_.end() ? nullptr : &found->second;
  }

  // Makes `name` in the directory open at `dir_fd`, private (0700) while the
  // rollback fills it, and notes what it gets at the end: the record of
  // `walked` (its path below the workspace), else no more than 0700 and the
  // bits of `parent` (the nearest existing directory), with its owner and
  // group. Nothing when someone else made it meanwhile (it is not this
  // rollback's); the errno value when it cannot be made or opened.
  Result<std::optional<base::UniqueFd>, int> make_directory(int dir_fd, const std::string& name,
                                                            const std::string& walked,
                                                            const struct stat& parent) {
    if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) return std::optional<base::UniqueFd>();
      return Err(errno);
    }
    base::UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Err(errno);
    struct stat target = parent;
    if (const RecordedDirectory* recorded = recorded_at(walked)) {
      target.st_mode = recorded->record.mode;
      target.st_uid = recorded->record.uid;
      target.st_gid = recorded->record.gid;
    } else {
      target.st_mode = parent.st_mode & 0700;
    }
    base::UniqueFd held(::dup(fd.get()));
    if (held.valid()) made_.push_back(MadeDirectory{std::move(held), target});
    return std::optional<base::UniqueFd>(std::move(fd));
  }

  // A directory on the way to a file put back that the undone turns
  // recorded ends as recorded: whole when it was born after the recording
  // turn began (made again during the turns), otherwise no wider than its
  // record (the bits it has and the record's), with the recorded owner and
  // group where permitted. Applied when the rollback ends, deepest first.
  void note_recorded(int parent_fd, const std::string& name, const std::string& walked,
                     const base::UniqueFd& dir, const struct stat& st) {
    const RecordedDirectory* recorded = recorded_at(walked);
    if (recorded == nullptr || !finished_.insert(file_id(st)).second) return;
    struct stat target = st;
    target.st_mode = born_after(parent_fd, name, recorded->began)
                         ? recorded->record.mode
                         : (st.st_mode & 07777 & recorded->record.mode);
    target.st_uid = recorded->record.uid;
    target.st_gid = recorded->record.gid;
    if (target.st_mode == (st.st_mode & 07777) && target.st_uid == st.st_uid &&
        target.st_gid == st.st_gid) {
      return;
    }
    base::UniqueFd held(::dup(dir.get()));
    if (held.valid()) made_.push_back(MadeDirectory{std::move(held), target});
  }

  // Deepest first; a failure leaves the directory private, never wider.
  void finish_made_directories() {
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      if (const int error = finish_directory(made->fd.get(), made->target)) {
        base::log::warn(kLogTarget, "backup: a directory keeps its mode, not the recorded one",
                        {{"error", std::error_code(error, std::system_category()).message()}});
      }
    }
    made_.clear();
  }

  const WorkspaceRoot& root_;
  const HeldIds own_;
  const std::unordered_map<std::string, RecordedDirectory> records_;
  FileIdSet finished_;  // the directories already noted in made_
  // The directories the last parent_of went through, from the root down.
  struct Step {
    std::string name;
    base::UniqueFd fd;
    struct stat st;
    bool made;   // made by this rollback (or below one it made)
    bool noted;  // note_recorded has seen it
  };
  std::vector<Step> chain_;
  std::vector<MadeDirectory> made_;
};

// What a rollback does to one path: the last step back of it, of all the
// undone turns' changes (newest turn first, each turn's changes last first).
struct Planned {
  ChangeOp op = ChangeOp::kModify;
  std::filesystem::path target;
  std::filesystem::path copy;  // kModify: the saved copy to put back, as errors name it
  std::string copy_below;      // kModify: the same below the session directory
};

// True when the copy `below` the session directory is there, false when it
// (or a folder on the way) is missing; any other failure cannot tell.
Result<bool, BackupError> copy_present(int session_fd, const std::string& below,
                                       const std::filesystem::path& shown) {
  auto parent = base::open_parent_beneath(session_fd, below);
  if (!parent) {
    if (parent.error().kind == base::BeneathError::Kind::kMissing) return false;
    return Err(errno_at(shown, parent.error().error));
  }
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  if (is_absent_errno(errno)) return false;
  return Err(errno_at(shown, errno));
}

// The copies the turns that stay hold, by the path they were saved from
// (below the session directory): a file whose bytes equal one of them may
// go, since nothing is lost.
using HeldCopies = std::unordered_map<std::string, std::vector<std::string>>;

// The runtime's own files are never the workspace's to undo.
void passed_over(const std::filesystem::path& target) {
  base::log::warn(kLogTarget, "backup: rollback passed over a path in the runtime's own folders",
                  {{"path", path_text(target)}});
}

// Takes files out of the workspace without losing content (MovedAsideFolder):
// each entry is taken out of the way first, then what was taken is judged:
// a regular file is moved aside into the session unless it is empty or its
// bytes equal a copy the store holds for its path; a symbolic link is
// moved aside as the link; a FIFO, a socket or a device is removed, never
// opened; a folder goes file by file, keeping its shape, and then goes
// itself. What is moved aside is named in `moved_aside`, what is removed in
// `removed`.
class TakeOut {
 public:
  TakeOut(WorkspaceAccess& workspace, MovedAsideFolder& aside, const HeldCopies& held,
          const RollbackHook& hook, RestoreResult& result)
      : workspace_(workspace), aside_(aside), held_(held), hook_(hook), result_(result) {}

  // The entry `name` of the directory open at `dir`, at `relative` below
  // the workspace, whose metadata (links not followed) is `st`.
  Result<void, BackupError> entry(int dir, const std::string& name, const std::string& relative,
                                  const struct stat& st) {
    const std::filesystem::path shown = workspace_.shown(relative);
    if (workspace_.is_own(st)) {
      passed_over(shown);
      return {};
    }
    if (S_ISDIR(st.st_mode)) return folder(dir, name, relative);
    judged(shown);
    auto settled = aside_.take(dir, name, relative, path_text(shown), copies(shown, nullptr));
    if (!settled) return Err(std::move(settled).error());
    note(shown, *settled);
    return {};
  }

  // The copies a file at `shown` may be shown equal to, and so removed:
  // those the turns that stay hold for its path, and `also` (the copy put
  // back over it), where given.
  std::vector<std::string> copies(const std::filesystem::path& shown,
                                  const std::string* also) const {
    std::vector<std::string> out;
    if (const auto found = held_.find(shown.native()); found != held_.end()) out = found->second;
    if (also != nullptr) out.push_back(*also);
    return out;
  }

  // The seam: the entry at `shown` is judged and about to be taken.
  void judged(const std::filesystem::path& shown) const {
    if (hook_) hook_(RollbackStep::kJudged, shown);
  }

  // Lists what became of an entry taken out from `shown`.
  void note(const std::filesystem::path& shown, const Settled& settled) {
    switch (settled.outcome) {
      case Settled::Outcome::kGone:
        break;
      case Settled::Outcome::kRemoved:
        result_.removed.push_back(shown);
        break;
      case Settled::Outcome::kMovedAside:
        result_.moved_aside.push_back(MovedAside{shown, settled.to});
        break;
    }
  }

  MovedAsideFolder& aside() { return aside_; }
  WorkspaceAccess& workspace() { return workspace_; }
  const RollbackHook& hook() const { return hook_; }

  // Notes the file `id` as the one put back at `target`.
  void note_put_back(const FileId& id, const std::filesystem::path& target) {
    put_back_.insert_or_assign(id, target);
  }
  // The file `st`, taken out to put `target` back, is one this rollback put
  // back at another name: where a file system folds letter case, two
  // recorded names are one file. The later put-back then replaced the
  // earlier one's file (kept aside), and the answer says so.
  void note_replaced(const struct stat& st, const std::filesystem::path& target) {
    const auto found = put_back_.find(file_id(st));
    if (found == put_back_.end() || found->second == target) return;
    result_.notices.push_back(path_text(found->second) + " and " + path_text(target) +
                              " name one file on this file system: " + path_text(target) +
                              " was put back over it");
  }
  // Takes the entry `name` of `dir` (at `target`, `relative` below the
  // workspace) out of the way of a file put back, by a rename: judged
  // first and, where `note`, its identity checked against the files put
  // back (note_replaced). None when nothing is at the name any more.
  Result<std::optional<HeldEntry>, BackupError> take_at_name(int dir, const std::string& name,
                                                             const std::string& relative,
                                                             const std::string& shown,
                                                             const std::filesystem::path& target,
                                                             bool note) {
    judged(target);
    auto held = aside_.hold(dir, name, relative, shown, /*link=*/false);
    if (!held) {
      if (held.error().os_error == ENOENT) return std::optional<HeldEntry>();
      return Err(std::move(held).error());
    }
    held->name_is_its_own = true;
    struct stat held_st;
    if (note &&
        ::fstatat(held->dir->get(), held->name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) == 0) {
      note_replaced(held_st, target);
    }
    return std::optional<HeldEntry>(std::move(*held));
  }

  // Whether `st` is a file this rollback put back: a name that leads to it
  // (another spelling of its name, where the file system folds case) is
  // never taken out as a created file.
  bool was_put_back(const struct stat& st) const { return put_back_.contains(file_id(st)); }

 private:
  // A folder: everything in it first, then the folder, now empty.
  Result<void, BackupError> folder(int parent, const std::string& name,
                                   const std::string& relative) {
    const std::filesystem::path shown = workspace_.shown(relative);
    base::UniqueFd dir(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      if (errno == ENOENT) return {};
      return Err(errno_at(shown, errno));
    }
    std::vector<std::string> names;
    {
      base::UniqueFd listed(::dup(dir.get()));
      DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
      if (listing == nullptr) return Err(errno_at(shown, errno));
      listed.release();
      while (const dirent* found = ::readdir(listing)) {
        const std::string_view entry_name = found->d_name;
        if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
      }
      ::closedir(listing);
    }
    for (const std::string& below : names) {
      struct stat st;
      if (::fstatat(dir.get(), below.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Err(errno_at(shown / below, errno));
      }
      if (auto done = entry(dir.get(), below, relative + "/" + below, st); !done) return done;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Err(errno_at(shown, errno));
    }
    return {};
  }

  WorkspaceAccess& workspace_;
  MovedAsideFolder& aside_;
  const HeldCopies& held_;
  const RollbackHook& hook_;
  RestoreResult& result_;
  std::map<FileId, std::filesystem::path> put_back_;  // what each file put back was put at
};

// Undoes the creation of one file: whatever stands at its path now is
// taken out (TakeOut), unless it, or a folder on the way, is gone.
Result<void, BackupError> take_out_created(const Planned& planned, WorkspaceAccess& workspace,
                                           TakeOut& take_out) {
  const std::filesystem::path& target = planned.target;
  auto parent = workspace.parent_of(target, /*create=*/false);
  if (!parent) {
    const WorkspaceAccess::Failure& failure = parent.error();
    if (failure.own) {
      passed_over(target);
      return {};
    }
    // Gone with its directory, or out of reach: either way nothing to
    // take out here that a later retry would not find the same way.
    if (failure.absent || failure.unreadable) return {};
    return Err(std::move(parent.error().error));
  }
  const std::optional<std::string> relative = workspace.relative(target);
  if (!relative) return {};
  struct stat st;
  // The entry itself: a link (a loop too) is what was created or what
  // replaced it, and goes as such.
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // The name resolves to a file this rollback put back (under a name the
  // file system takes for the same): that file stays.
  if (take_out.was_put_back(st)) return {};
  if (S_ISDIR(st.st_mode)) workspace.forget_held();
  return take_out.entry(parent->dir.get(), parent->name, *relative, st);
}

// A file to put back, where it goes.
struct Placed {
  const Planned* planned;
  std::shared_ptr<const base::UniqueFd> dir;  // shared by the files of one directory
  dev_t dev;                                  // the directory's file system
  ino_t dir_ino;                              // and the directory
  std::string name;
  std::string relative;  // below the workspace
};

// What a file put back finds at its name, looked at with links not
// followed (`st`): a file, link or special file standing there; nothing,
// so that `temporary` was put there in one step that replaces nothing
// (place_at_free_name; `placed` then names the file made where an
// exclusive create made a new one); or an entry made meanwhile (never
// replaced: looked at again). A folder there fails with EISDIR.
enum class AtName { kStands, kPlaced, kMadeMeanwhile };
Result<AtName, BackupError> look_at_name(int dir, const std::string& name,
                                         const std::string& temporary,
                                         const std::filesystem::path& target, struct stat& st,
                                         base::FileOps& ops, FileSystemLacks& lacks,
                                         FileId& placed) {
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Err(errno_at(target, EISDIR));
    return AtName::kStands;
  }
  if (errno != ENOENT) return Err(errno_at(target, errno));
  struct stat made {};
  if (place_at_free_name(ops, dir, temporary.c_str(), name.c_str(), lacks,
                         path_text(target.parent_path()), &made) == 0) {
    if (made.st_ino != 0) placed = file_id(made);
    return AtName::kPlaced;
  }
  if (errno != EEXIST) return Err(errno_at(target, errno));
  return AtName::kMadeMeanwhile;
}

// Takes the held entry (a link made by MovedAsideFolder::hold) away again:
// the file it names stays where it is.
void drop_link(MovedAsideFolder& aside, const HeldEntry& linked) {
  ::unlinkat(linked.dir->get(), linked.name.c_str(), 0);
  aside.release_holding(linked);
}

// The file systems (by device) where names could not be exchanged, or no
// hard link made: the files put back there are taken out first at once.
using TakeFirst = std::unordered_set<dev_t>;

// Renames the temporary `temporary` over the file `item` puts back, and
// keeps what it replaces (TakeOut). Where the file system exchanges names
// and a hard link can be had, the file at the name is linked into the
// moved-aside folder (or a holding folder beside it, across mounts) first,
// then the two trade places in one step, so the name always holds the old
// or the new file; what the exchange took out is what is judged, and when
// that is not the file linked (a save by rename came between), both are
// kept. Otherwise (no exchange, no link: exFAT, FAT, NFS, FUSE, another
// user's file under fs.protected_hardlinks) the file is taken out first,
// into the moved-aside or a holding folder, and only then the temporary put
// at the free name without replacing anything (place_at_free_name): a kill
// between leaves the old version aside and the new one at its recorded
// temporary's name, and a save at the name meanwhile is judged and taken
// out in its turn. No version is ever only at a temporary's name without a
// second name in the store's folders. `user_file_left` is set on the one
// failure that leaves the replaced file at the temporary's name (the trade
// back failed too): it must then stay there, never removed. `placed_id`
// is the temporary's file, and ends as the file put back.
Result<void, BackupError> replace(const Placed& item, const std::string& temporary,
                                  TakeOut& take_out, base::FileOps& ops, TakeFirst& take_first,
                                  bool& user_file_left, FileId& placed_id) {
  const std::filesystem::path& target = item.planned->target;
  const std::string shown = path_text(target);
  const std::string shown_dir = path_text(target.parent_path());
  const int dir = item.dir->get();
  MovedAsideFolder& aside = take_out.aside();
  FileSystemLacks& lacks = aside.lacks();
  const std::vector<std::string> copies = take_out.copies(target, &item.planned->copy_below);
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    auto there = look_at_name(dir, item.name, temporary, target, st, ops, lacks, placed_id);
    if (!there) return Err(std::move(there).error());
    if (*there == AtName::kPlaced) return {};
    if (*there == AtName::kMadeMeanwhile) continue;  // judged like anything else
    if (!take_first.contains(item.dev)) {
      // The file is held (linked) first, and what was held is what is judged.
      auto linked = aside.hold(dir, item.name, item.relative, shown, /*link=*/true);
      if (!linked) {
        const int error = linked.error().os_error;
        if (error == ENOENT) continue;
        if (!base::hard_link_refused(error)) return Err(std::move(linked).error());
        lacks.note(Lack::kLink, shown_dir, error);
        // Another user's file under fs.protected_hardlinks is refused a
        // link where others are not: only a file system without links
        // sends the rest of its files the other way at once.
        if (error != EPERM || st.st_uid == ::geteuid()) take_first.insert(item.dev);
      } else {
        const bool judged =
            ::fstatat(linked->dir->get(), linked->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (judged) take_out.note_replaced(st, target);
        take_out.judged(target);
        if (ops.renameat2(dir, temporary.c_str(), dir, item.name.c_str(), RENAME_EXCHANGE) != 0) {
          const int error = errno;
          // The user's, as it was: the link taken goes again.
          drop_link(aside, *linked);
          if (error == ENOENT) continue;
          if (!base::call_not_offered(error)) return Err(errno_at(target, error));
          lacks.note(Lack::kExchange, shown_dir, error);
          take_first.insert(item.dev);
          continue;  // looked at again, and taken out first
        }
        // What the exchange took out is what was judged, and linked, unless a
        // save came between.
        struct stat out;
        const bool same = judged &&
                          ::fstatat(dir, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
                          out.st_dev == st.st_dev && out.st_ino == st.st_ino;
        if (same) linked->known = out;
        std::vector<HeldEntry> taken;
        if (same) {
          ::unlinkat(dir, temporary.c_str(), 0);
        } else {
          auto held = aside.hold(dir, temporary, item.relative, shown, /*link=*/false);
          if (!held) {
            drop_link(aside, *linked);
            if (ops.renameat2(dir, temporary.c_str(), dir, item.name.c_str(), RENAME_EXCHANGE) !=
                0) {
              user_file_left = true;
            }
            return Err(std::move(held).error());
          }
          taken.push_back(std::move(*held));
        }
        // The file linked first: the version replaced, or the one a save by
        // rename replaced meanwhile; kept either way.
        taken.insert(taken.begin(), std::move(*linked));
        for (HeldEntry& held : taken) {
          auto settled = aside.settle(std::move(held), copies);
          if (!settled) return Err(std::move(settled).error());
          take_out.note(target, *settled);
        }
        return {};
      }
    }
    // Taken out first, then the copy put at the free name.
    auto took = take_out.take_at_name(dir, item.name, item.relative, shown, target, /*note=*/true);
    if (!took) return Err(std::move(took).error());
    if (!*took) continue;
    std::optional<HeldEntry> held = std::move(*took);
    struct stat made {};
    int placed = place_at_free_name(ops, dir, temporary.c_str(), item.name.c_str(), lacks,
                                    shown_dir, &made) == 0
                     ? 0
                     : errno;
    if (placed == 0 && made.st_ino != 0) placed_id = file_id(made);
    if (placed != 0 && placed != EEXIST) {
      // The version taken goes back to its name (settle does that for
      // what it cannot keep), and the rollback stops at this file.
      struct stat held_st;
      if (::fstatat(held->dir->get(), held->name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) == 0 &&
          move_back(ops, held->dir->get(), held->name.c_str(), dir, item.name.c_str(),
                    S_ISDIR(held_st.st_mode), lacks, shown_dir) == 0) {
        aside.release_holding(*held);
        return Err(errno_at(target, placed));
      }
    }
    auto settled = aside.settle(std::move(*held), copies);
    if (!settled) return Err(std::move(settled).error());
    take_out.note(target, *settled);
    if (placed == 0) return {};
    if (placed != EEXIST) return Err(errno_at(target, placed));
    // A save took the name meanwhile: it is judged, and taken out, in turn.
  }
  return Err(BackupError::invalid_input(shown + " changed while it was being put back"));
}

// How a file system puts a file at a free name, learnt once per rollback
// (puts_at_free_name_without_writing): by a rename or a link of the
// temporary written beside it, or by an exclusive create of the name
// filled in place.
enum class FreeNameWay { kMoveTemporary, kCreateAndFill };
using FreeNameWays = std::unordered_map<dev_t, FreeNameWay>;

// A file made at its name and filled (fill_at_name), waiting for its bits
// until the file system has its content.
struct MadeFile {
  base::UniqueFd fd;
  std::shared_ptr<const base::UniqueFd> dir;
  std::string name;
  std::filesystem::path target;
  struct stat filled;  // the file once its fill was checked
  struct stat source;  // the copy it was filled from: its owner, group and bits
};

// Takes the file this rollback made (`made`) away from its name, and never
// another: only where the name still leads to it is it taken out (into the
// moved-aside or a holding folder), and only what was taken is judged: the
// file made is unlinked there; a save that came between the look and the
// take goes back to its name (move_back) or, where it cannot, is kept aside
// and listed. Gives what the caller should add to its error: where a save
// is kept, or nothing.
Result<std::string, BackupError> take_back_made(const Placed& item, const struct stat& made,
                                                TakeOut& take_out, base::FileOps& ops) {
  const std::filesystem::path& target = item.planned->target;
  const int dir = item.dir->get();
  struct stat at;
  if (::fstatat(dir, item.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
      file_id(at) != file_id(made)) {
    return std::string();  // a save took the name: the file made went with it
  }
  MovedAsideFolder& aside = take_out.aside();
  auto held = aside.hold(dir, item.name, item.relative, path_text(target), /*link=*/false);
  if (!held) {
    if (held.error().os_error == ENOENT) return std::string();
    return Err(std::move(held).error());
  }
  held->name_is_its_own = true;
  struct stat taken;
  if (::fstatat(held->dir->get(), held->name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      file_id(taken) == file_id(made)) {
    ::unlinkat(held->dir->get(), held->name.c_str(), 0);
    aside.release_holding(*held);
    return std::string();
  }
  if (::fstatat(held->dir->get(), held->name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      move_back(ops, held->dir->get(), held->name.c_str(), dir, item.name.c_str(),
                S_ISDIR(taken.st_mode), aside.lacks(), path_text(target.parent_path())) == 0) {
    aside.release_holding(*held);
    return std::string();
  }
  auto settled = aside.settle(std::move(*held), {});
  if (!settled) return Err(std::move(settled).error());
  take_out.note(target, *settled);
  return settled->outcome == Settled::Outcome::kMovedAside
             ? "; a save made meanwhile is kept at " + path_text(settled->to)
             : std::string();
}

// Puts `item` back where its file system offers neither a rename that
// replaces nothing nor a hard link (FUSE mounts such as sshfs), writing it
// once: what stands at its name is taken out first (kept as replace()
// keeps it); then the name is created exclusively with no permission bits
// (create_without_bits: no one but a privileged process may open it),
// recorded in `record` with its device and inode (a killed rollback's file
// is found and taken away by the next, RecoverKilled), and filled from the
// store's copy; its bits come last (finish_made), once the file system has
// its content. A file that holds anything but the copy once filled (a
// privileged write or append during the fill) is taken out again, kept
// aside and listed, and the name made again. A fill that fails (a full
// disk) removes only the file made, by its device and inode
// (take_back_made), and the version it replaced goes back to its name
// (move_back); the error names where each version is. `placed_id` ends
// as the file made.
Result<MadeFile, BackupError> fill_at_name(const Placed& item, TakeOut& take_out,
                                           base::FileOps& ops,
                                           const RestoreTemporaries& temporaries,
                                           RestoreTemporaries::MadeRecord& record,
                                           const RollbackHook& hook, FileId& placed_id) {
  const std::filesystem::path& target = item.planned->target;
  const std::string shown = path_text(target);
  const std::string shown_dir = path_text(target.parent_path());
  const int dir = item.dir->get();
  MovedAsideFolder& aside = take_out.aside();
  const std::vector<std::string> copies = take_out.copies(target, &item.planned->copy_below);
  // The version taken out of the name, kept once the file made is whole.
  std::optional<HeldEntry> replaced;
  auto keep_replaced = [&]() -> Result<void, BackupError> {
    if (!replaced) return {};
    HeldEntry held = std::move(*replaced);
    replaced.reset();
    auto settled = aside.settle(std::move(held), copies);
    if (!settled) return Err(std::move(settled).error());
    take_out.note(target, *settled);
    return {};
  };
  // `source`: what fills it, below the session directory; empty where that
  // is no copy of the store (a version going back), so that what a kill
  // leaves of it is kept, never taken for a part of a copy.
  auto record_made = [&](const struct stat& made, const std::string& source) {
    auto added =
        temporaries.add_made(record, RestoreTemporaries::Made{item.dev, item.dir_ino, made.st_dev,
                                                              made.st_ino, item.relative, source});
    if (!added) errno = added.error().os_error != 0 ? added.error().os_error : EIO;
    return added.ok();
  };
  // The fill failed with `error`: the file made goes, the version it
  // replaced goes back, and the error says where each is.
  auto failed = [&](int error, const struct stat& made) -> Err<BackupError> {
    std::string where = ": the copy made there was removed";
    if (made.st_ino != 0) {
      auto taken = take_back_made(item, made, take_out, ops);
      if (!taken) return Err(at_path(target, BackupError::from_errno(error)));
      where += *taken;
    }
    if (replaced) {
      struct stat held_st;
      if (::fstatat(replaced->dir->get(), replaced->name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          move_back(ops, replaced->dir->get(), replaced->name.c_str(), dir, item.name.c_str(),
                    S_ISDIR(held_st.st_mode), aside.lacks(), shown_dir,
                    [&](const struct stat& made) { return record_made(made, {}); }) == 0) {
        aside.release_holding(*replaced);
        replaced.reset();
        where += ", and the version that was there is back at its name";
      } else {
        const std::string why = std::strerror(errno);
        HeldEntry held = std::move(*replaced);
        replaced.reset();
        auto settled = aside.settle(std::move(held), copies);
        if (!settled) {
          where += ", and the version that was there could not go back (" + why +
                   "): " + settled.error().text;
        } else {
          take_out.note(target, *settled);
          if (settled->outcome == Settled::Outcome::kMovedAside) {
            where += ", and the version that was there could not go back (" + why +
                     "): it is kept at " + path_text(settled->to);
          }
        }
      }
    }
    BackupError out = BackupError::from_errno(error);
    out.text += where;
    return Err(at_path(target, std::move(out)));
  };
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    if (::fstatat(dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return Err(errno_at(target, EISDIR));
      // Taken out first; a version taken by an earlier attempt (a save
      // came between) is kept now.
      if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
      auto took =
          take_out.take_at_name(dir, item.name, item.relative, shown, target, /*note=*/true);
      if (!took) return Err(std::move(took).error());
      if (!*took) continue;
      replaced = std::move(**took);
    } else if (errno != ENOENT) {
      return Err(errno_at(target, errno));
    }
    auto created = create_without_bits(dir, item.name, ops);
    if (!created) {
      if (created.error() == EEXIST) continue;  // a save took the name: judged in turn
      return failed(created.error(), {});
    }
    MadeFile made{std::move(*created), item.dir, item.name, target, {}, {}};
    struct stat made_st {};
    if (::fstat(made.fd.get(), &made_st) != 0) return failed(errno, {});
    if (!record_made(made_st, item.planned->copy_below)) return failed(errno, made_st);
    if (hook) hook(RollbackStep::kMade, target);
    auto copy = aside.open_copy(item.planned->copy_below);
    if (!copy) {
      const int error = copy.error();
      auto out = failed(error, made_st);
      out.error.text =
          path_text(item.planned->copy) + ": " + std::strerror(error) + " (" + out.error.text + ")";
      return out;
    }
    if (::fstat(copy->get(), &made.source) != 0) return failed(errno, made_st);
    if (const int error = copy_file_content(copy->get(), made.fd.get(), made.source.st_size, ops)) {
      return failed(error, made_st);
    }
    if (::fstat(made.fd.get(), &made.filled) != 0) return failed(errno, made_st);
    if (made.filled.st_size == made.source.st_size &&
        same_content(copy->get(), made.fd.get(), made.source.st_size)) {
      placed_id = file_id(made.filled);
      if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
      return made;
    }
    // Someone wrote into it while it was filled: it is theirs as much as
    // the copy's, kept aside (with the copy's bits, so that it can be read)
    // and listed, and the name is made again.
    keep_owner_and_mode(made.fd.get(), made.source, ops);
    if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
    auto took = take_out.take_at_name(dir, item.name, item.relative, shown, target, /*note=*/false);
    if (!took) return Err(std::move(took).error());
    if (!*took) continue;
    replaced = std::move(**took);
  }
  if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
  return Err(BackupError::invalid_input(shown + " changed while it was being put back"));
}

// Gives the files made at their names (fill_at_name) their owner and bits,
// those of the copies they hold, now that the file system has their
// content. A file no longer at its name (a save took it) is nobody's and
// is left; a file written to since its fill was checked was written whole
// first, and keeps what was written (an edit after the rollback). Fails
// with "<path>: <text> (the copy put back there has no permission bits;
// the next rollback or begin-turn takes it away)": its record then stays.
Result<void, BackupError> finish_made(std::vector<MadeFile>& made, base::FileOps& ops,
                                      bool& record_stays) {
  for (MadeFile& file : made) {
    struct stat at;
    if (::fstatat(file.dir->get(), file.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
        file_id(at) != file_id(file.filled)) {
      continue;
    }
    if (const int error = keep_owner_and_mode(file.fd.get(), file.source, ops)) {
      record_stays = true;
      BackupError out = BackupError::from_errno(error);
      out.text +=
          " (the copy put back there has no permission bits; the next rollback or "
          "begin-turn takes it away)";
      made.clear();
      return Err(at_path(file.target, std::move(out)));
    }
  }
  made.clear();
  return {};
}

// Puts a batch of saved copies back, so that a kill at any point leaves each
// file old or whole and new, at the cost of two flushes of the file system
// per batch rather than two per file: all temporaries are written (under
// one record, RestoreTemporaries), the file system is flushed once, they
// replace their files (replace: what each replaces is kept), and it is
// flushed again. Where a file system offers neither a rename that replaces
// nothing nor a hard link (`ways`, learnt from the first file there), its
// files get no temporary: each is made at its name and filled once
// (fill_at_name), and gets its bits after the next flush, at most
// kMadeAtOnce files at a time (each holds a descriptor until then).
Result<void, BackupError> put_back(const std::vector<Placed>& items,
                                   const RestoreTemporaries& temporaries, base::FileOps& ops,
                                   TakeOut& take_out, RestoreResult& result, FreeNameWays& ways,
                                   const RollbackHook& hook) {
  if (items.empty()) return {};
  constexpr std::size_t kMadeAtOnce = 256;
  std::vector<std::pair<int, std::string>> files;
  for (const Placed& item : items) files.emplace_back(item.dir->get(), item.name);
  // One more name, recorded as the temporaries are, per file system whose
  // way is not known yet: the first file there tries it.
  std::unordered_map<dev_t, std::size_t> probes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ways.contains(items[i].dev) || probes.contains(items[i].dev)) continue;
    probes.emplace(items[i].dev, files.size());
    files.emplace_back(items[i].dir->get(), items[i].name);
  }
  auto pending = temporaries.prepare_all(files);
  if (!pending) return Err(at_path(items.front().planned->target, std::move(pending).error()));
  // One descriptor per file system written to, to flush it by (an O_PATH
  // one cannot be).
  std::vector<std::pair<dev_t, base::UniqueFd>> file_systems;
  auto flushed_by = [&](dev_t dev, int fd) {
    if (std::none_of(file_systems.begin(), file_systems.end(),
                     [&](const auto& known) { return known.first == dev; })) {
      file_systems.emplace_back(dev, base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
    }
  };
  // From here on a failure removes the temporaries not renamed yet.
  std::size_t written = 0;
  std::size_t renamed = 0;
  bool user_file_left = false;
  std::vector<bool> fills(items.size(), false);
  RestoreTemporaries::MadeRecord record;
  bool record_stays = false;
  auto discard = [&] {
    for (std::size_t i = renamed; i < written; ++i) {
      if ((i == renamed && user_file_left) || fills[i]) continue;
      ::unlinkat(items[i].dir->get(), pending->names[i].c_str(), 0);
    }
    temporaries.done(*pending);
    if (!record_stays) temporaries.done(record);
  };
  auto abandon = [&](const std::filesystem::path& at, BackupError error) {
    discard();
    return Err(at_path(at, std::move(error)));
  };
  // The file each temporary is, and so each file put back (unless its
  // name was taken by an exclusive create, which makes another).
  std::vector<FileId> ids(items.size());
  for (; written < items.size(); ++written) {
    const Placed& item = items[written];
    const auto way = ways.find(item.dev);
    if (way != ways.end() && way->second == FreeNameWay::kCreateAndFill) {
      fills[written] = true;
      continue;
    }
    // A copy that went missing is named as such, not by the file it was
    // to put back.
    auto copy = take_out.aside().open_copy(item.planned->copy_below);
    if (!copy) return abandon(item.planned->copy, BackupError::from_errno(copy.error()));
    auto temporary =
        write_restore_temporary(copy->get(), item.dir->get(), pending->names[written], ops);
    if (!temporary) return abandon(item.planned->target, std::move(temporary).error());
    if (way == ways.end()) {
      const std::string& probe = pending->names[probes.at(item.dev)];
      const bool moves = puts_at_free_name_without_writing(
          ops, item.dir->get(), pending->names[written].c_str(), probe.c_str(),
          take_out.aside().lacks(), path_text(item.planned->target.parent_path()));
      ways.emplace(item.dev, moves ? FreeNameWay::kMoveTemporary : FreeNameWay::kCreateAndFill);
      if (!moves) {
        // Written for nothing, once per file system: the file is made at
        // its name instead.
        temporary->reset();
        ::unlinkat(item.dir->get(), pending->names[written].c_str(), 0);
        fills[written] = true;
        continue;
      }
    }
    struct stat st;
    if (::fstat(temporary->get(), &st) != 0) {
      ++written;
      return abandon(item.planned->target, BackupError::from_errno(errno));
    }
    ids[written] = file_id(st);
    flushed_by(st.st_dev, temporary->get());
  }
  // A file system that refuses to be flushed as a whole (syncfs) is flushed
  // with all the others (sync), which costs one call as syncfs does where
  // flushing each file by itself would cost one per file.
  FileSystemLacks& lacks = take_out.aside().lacks();
  auto flush = [&]() -> Result<void, BackupError> {
    bool everything = false;
    for (const auto& [dev, fd] : file_systems) {
      if (ops.syncfs(fd.get()) == 0) continue;
      if (!base::call_not_offered(errno)) {
        return Err(at_path(items.front().planned->target,
                           BackupError::other(std::string("flushing the file system failed: ") +
                                              std::strerror(errno))));
      }
      lacks.note(Lack::kSyncfs, path_text(items.front().planned->target.parent_path()), errno);
      everything = true;
    }
    if (everything) ::sync();
    return {};
  };
  if (!file_systems.empty()) {
    if (auto flushed = flush(); !flushed) {
      discard();
      return Err(std::move(flushed).error());
    }
  }
  // The files made wait for their bits until a flush has their content.
  std::vector<MadeFile> made;
  bool made_any = false;
  auto finish = [&]() -> Result<void, BackupError> {
    if (made.empty()) return {};
    if (auto flushed = flush(); !flushed) return flushed;
    return finish_made(made, ops, record_stays);
  };
  TakeFirst take_first;
  for (; renamed < items.size(); ++renamed) {
    const Placed& item = items[renamed];
    if (fills[renamed]) {
      if (!record.open()) {
        auto begun = temporaries.begin_made();
        if (!begun) {
          (void)finish();
          discard();
          return Err(at_path(item.planned->target, std::move(begun).error()));
        }
        record = std::move(*begun);
      }
      auto filled = fill_at_name(item, take_out, ops, temporaries, record, hook, ids[renamed]);
      if (!filled) {
        // What was made whole before gets its bits all the same.
        if (auto finished = finish(); !finished) {
          discard();
          return Err(std::move(finished).error());
        }
        discard();
        return Err(std::move(filled).error());
      }
      flushed_by(filled->filled.st_dev, filled->fd.get());
      made.push_back(std::move(*filled));
      made_any = true;
    } else if (auto replaced = replace(item, pending->names[renamed], take_out, ops, take_first,
                                       user_file_left, ids[renamed]);
               !replaced) {
      (void)finish();
      discard();
      return Err(std::move(replaced).error());
    }
    result.restored.push_back(item.planned->target);
    take_out.note_put_back(ids[renamed], item.planned->target);
    if (made.size() == kMadeAtOnce) {
      if (auto finished = finish(); !finished) {
        ++renamed;
        discard();
        return Err(std::move(finished).error());
      }
    }
  }
  auto flushed = flush();
  if (flushed && !made.empty()) {
    // Flushed just now: their bits are set, and flushed once more below.
    flushed = finish_made(made, ops, record_stays);
  }
  // The bits given last are on disk before the record of the files made
  // goes.
  if (flushed && made_any) flushed = flush();
  temporaries.done(*pending);
  if (!record_stays) temporaries.done(record);
  return flushed;
}

// Puts every planned copy back, in batches of at most kMaxFiles files in at
// most kMaxDirectories directories (each held open for its batch). `swept`
// holds the directories already cleared of temporaries of killed restores.
// The store is checked before each batch reads from it or records into it.
Result<void, BackupError> restore_all(const std::vector<const Planned*>& restores,
                                      WorkspaceAccess& workspace, const SessionStore& store,
                                      const RestoreTemporaries& temporaries, base::FileOps& ops,
                                      TakeOut& take_out, RestoreResult& result, FileIdSet& swept) {
  constexpr std::size_t kMaxFiles = 8192;
  constexpr std::size_t kMaxDirectories = 400;
  std::vector<Placed> batch;
  std::map<FileId, std::shared_ptr<const base::UniqueFd>> directories;
  FreeNameWays ways;
  // The file each path puts back, for the temporaries a killed restore left.
  std::unordered_map<std::string, const Planned*> planned_at;
  for (const Planned* planned : restores) planned_at.emplace(planned->target.native(), planned);
  auto flush_batch = [&]() -> Result<void, BackupError> {
    if (batch.empty()) return {};
    if (auto safe = store.check(); !safe) return Err(std::move(safe).error());
    auto done = put_back(batch, temporaries, ops, take_out, result, ways, take_out.hook());
    batch.clear();
    directories.clear();
    return done;
  };
  for (const Planned* planned : restores) {
    // The file may have gone with its whole directory.
    auto parent = workspace.parent_of(planned->target, /*create=*/true);
    if (!parent) {
      if (parent.error().own) {
        passed_over(planned->target);
        continue;
      }
      return Err(std::move(parent.error().error));
    }
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        workspace.is_own(st)) {
      passed_over(planned->target);
      continue;
    }
    if (::fstat(parent->dir.get(), &st) != 0) return Err(errno_at(planned->target, errno));
    // A restore killed before its end may have left its temporary file
    // here; each directory is cleared once. One that is its file's only
    // name may hold the version a killed restore had just traded out of
    // the file's place: kept aside unless it equals a copy the store holds.
    if (swept.insert(file_id(st)).second) {
      const int dir = parent->dir.get();
      const std::filesystem::path shown_dir = planned->target.parent_path();
      temporaries.sweep(dir, [&](const std::string& temporary) {
        // Compared with the copies of the file it was made for, and listed,
        // where kept, under its own name: it is not that file's content.
        const std::string name = RestoreTemporaries::file_name_of(temporary);
        const std::filesystem::path made_for = shown_dir / (name.empty() ? temporary : name);
        const std::filesystem::path shown = shown_dir / temporary;
        const std::optional<std::string> relative = workspace.relative(shown);
        if (!relative) return false;
        const auto put = planned_at.find(made_for.native());
        auto settled = take_out.aside().take(
            dir, temporary, *relative, path_text(shown),
            take_out.copies(made_for,
                            put == planned_at.end() ? nullptr : &put->second->copy_below));
        if (!settled) return false;
        if (settled->outcome == Settled::Outcome::kMovedAside) take_out.note(shown, *settled);
        return true;
      });
    }
    auto [held, fresh] = directories.try_emplace(file_id(st));
    if (fresh) {
      if (directories.size() > kMaxDirectories) {
        directories.erase(held);
        if (auto done = flush_batch(); !done) return done;
        held = directories.try_emplace(file_id(st)).first;
      }
      held->second = std::make_shared<const base::UniqueFd>(std::move(parent->dir));
    }
    batch.push_back(Placed{planned, held->second, st.st_dev, st.st_ino, std::move(parent->name),
                           workspace.relative(planned->target).value_or(std::string())});
    if (batch.size() == kMaxFiles) {
      if (auto done = flush_batch(); !done) return done;
    }
  }
  return flush_batch();
}

// What stands in the way of a file to put back, found before anything
// changes: a folder where the file goes, or something other than a folder
// (a file, a link, a FIFO) where a folder on its way must be.
struct Obstacle {
  std::string relative;  // below the workspace
  bool folder = false;   // a folder where a file goes
};

// The folders below the workspace ("/"-separated) on the way to each of
// `relatives`, without the paths themselves.
std::unordered_set<std::string> folders_on_the_way(const std::vector<std::string>& relatives) {
  std::unordered_set<std::string> folders;
  for (const std::string& relative : relatives) {
    for (std::size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      folders.insert(relative.substr(0, slash));
    }
  }
  return folders;
}

// Judges, before anything changes, where each file goes: what is in the
// way is noted in `obstacles` (taken out first); a file that cannot be put
// back fails the rollback: one whose path a file put back must also pass
// as a folder, or one whose directory cannot be looked at.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

// The mount a file or folder open at `fd` lies on, when the system tells.
std::optional<std::uint64_t> mount_of(int fd) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return sx.stx_mnt_id;
}

// Judged before anything changes: the file `st` at `name` in the folder
// open at `dir`, which the rollback takes out or replaces, can be kept. On
// the checkpoint store's own mount it is renamed aside, which needs no
// reading; across mounts it must be copied, so it must be the server's own
// (read in a private folder whatever its bits) or readable by it.
// `session_mount` is the store's mount (nullopt: not told, so judged by the
// device alone).
Result<void, BackupError> can_be_kept(int dir, const std::string& name, const struct stat& st,
                                      const std::filesystem::path& target, dev_t session_dev,
                                      const std::optional<std::uint64_t>& session_mount,
                                      uid_t euid) {
  if (!S_ISREG(st.st_mode) || st.st_uid == euid) return {};
  if (::faccessat(dir, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return {};
  const int unreadable = errno;
  if (st.st_dev == session_dev) {
    const std::optional<std::uint64_t> mount = mount_of(dir);
    if (!mount || !session_mount || *mount == *session_mount) return {};
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Err(
      at_path(target, BackupError::invalid_input(
                          "the version here cannot be kept aside: it lies on another file "
                          "system than the checkpoints, is owned by uid " +
                          std::to_string(st.st_uid) + " with mode " + mode +
                          ", and this server (uid " + std::to_string(euid) + ") may not read it (" +
                          std::strerror(unreadable) + "); nothing was changed")));
}

// Where the checkpoint store lies, and whose this server is, for
// can_be_kept (looked at once per rollback, not per file).
struct StorePlace {
  dev_t dev = 0;
  std::optional<std::uint64_t> mount;
  uid_t euid = ::geteuid();
};

Result<void, BackupError> plan_restore(const Planned& planned, WorkspaceAccess& workspace,
                                       const std::unordered_set<std::string>& folders,
                                       const StorePlace& store,
                                       std::map<std::string, Obstacle>& obstacles) {
  const std::filesystem::path& target = planned.target;
  const std::optional<std::string> relative = workspace.relative(target);
  if (relative && folders.contains(*relative)) {
    return Err(at_path(
        target, BackupError::invalid_input("cannot be put back both as a file and as a folder of "
                                           "other files put back")));
  }
  auto parent = workspace.parent_of(target, /*create=*/false);
  if (!parent) {
    const WorkspaceAccess::Failure& failure = parent.error();
    // A created file whose folder is gone or out of reach has nothing to
    // take out (take_out_created says the same at its turn).
    if (failure.missing || failure.own || planned.op == ChangeOp::kCreate) return {};
    if (failure.kind == base::BeneathError::Kind::kLink ||
        failure.kind == base::BeneathError::Kind::kNotDirectory) {
      obstacles.try_emplace(failure.at, Obstacle{failure.at, false});
      return {};
    }
    return Err(std::move(parent.error().error));
  }
  struct stat st;
  if (!relative ||
      ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      workspace.is_own(st)) {
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (planned.op == ChangeOp::kModify)
      obstacles.try_emplace(*relative, Obstacle{*relative, true});
    return {};
  }
  return can_be_kept(parent->dir.get(), parent->name, st, target, store.dev, store.mount,
                     store.euid);
}

// Takes out what the plan found in the way, as far as it still is: a
// folder where a file goes, or anything but a folder on the way to one.
Result<void, BackupError> clear_the_way(const std::map<std::string, Obstacle>& obstacles,
                                        WorkspaceAccess& workspace, TakeOut& take_out) {
  std::string covered;  // an obstacle taken out with everything below it
  for (const auto& [relative, obstacle] : obstacles) {
    if (!covered.empty() && relative.starts_with(covered + "/")) continue;
    const std::filesystem::path shown = workspace.shown(relative);
    workspace.forget_held();
    auto parent = workspace.parent_of(shown, /*create=*/false);
    if (!parent) {
      const WorkspaceAccess::Failure& failure = parent.error();
      if (failure.own) {
        passed_over(shown);
        continue;
      }
      if (failure.missing) continue;
      return Err(std::move(parent.error().error));
    }
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (is_absent_errno(errno)) continue;
      return Err(errno_at(shown, errno));
    }
    // What stands there now is what is judged: a file put back replaces
    // any entry but a folder, and a folder on the way is no obstacle.
    if (S_ISDIR(st.st_mode) != obstacle.folder) continue;
    if (auto done = take_out.entry(parent->dir.get(), parent->name, relative, st); !done) {
      return done;
    }
    covered = relative;
  }
  workspace.forget_held();
  return {};
}

// Empties the holding folders that killed rollbacks left (recorded by
// RestoreTemporaries) into this rollback's moved-aside folder, each file
// listed where it was; a record whose folder is gone goes. A folder is
// only emptied where it still lies in the folder it was recorded in, is
// this user's own and private.
Result<void, BackupError> empty_left_holdings(const RestoreTemporaries& temporaries,
                                              WorkspaceAccess& workspace, TakeOut& take_out) {
  for (const RestoreTemporaries::Holding& left : temporaries.left_holdings()) {
    auto below = [&](const std::string& name) {
      return left.relative_dir.empty() ? name : left.relative_dir + "/" + name;
    };
    workspace.forget_held();
    auto parent = workspace.parent_of(workspace.shown(below(left.name)), /*create=*/false);
    if (!parent) {
      if (parent.error().missing) temporaries.forget_holding(left.record);
      continue;
    }
    struct stat st;
    if (::fstat(parent->dir.get(), &st) != 0 || st.st_dev != left.dev || st.st_ino != left.ino) {
      continue;
    }
    base::UniqueFd holding(::openat(parent->dir.get(), left.name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!holding.valid()) {
      if (errno == ENOENT) temporaries.forget_holding(left.record);
      continue;
    }
    if (::fstat(holding.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      continue;
    }
    std::vector<std::string> names;
    {
      base::UniqueFd listed(::dup(holding.get()));
      DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
      if (listing == nullptr) continue;
      listed.release();
      while (const dirent* found = ::readdir(listing)) {
        const std::string_view name = found->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(listing);
    }
    const auto dir = std::make_shared<const base::UniqueFd>(std::move(holding));
    HeldEntry held;
    held.dir = dir;
    held.workspace_dir = parent->dir.get();
    held.holding = left.name;
    held.holding_record = left.record;
    if (names.empty()) take_out.aside().release_holding(held);
    for (const std::string& name : names) {
      HeldEntry entry = held;
      entry.name = name;
      entry.original = name;
      entry.relative = below(name);
      const std::filesystem::path shown = workspace.shown(entry.relative);
      entry.shown = path_text(shown);
      auto settled = take_out.aside().settle(std::move(entry), {});
      if (!settled) return Err(std::move(settled).error());
      take_out.note(shown, *settled);
    }
  }
  workspace.forget_held();
  return {};
}

// Whether the file open at `file` holds the first bytes of the one open at
// `source` and nothing else: all a killed fill wrote.
bool holds_a_start_of(int file, int source) {
  struct stat file_st;
  struct stat source_st;
  if (::fstat(file, &file_st) != 0 || ::fstat(source, &source_st) != 0 ||
      file_st.st_size > source_st.st_size) {
    return false;
  }
  std::vector<char> a(64 * 1024);
  std::vector<char> b(a.size());
  for (off_t at = 0; at < file_st.st_size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(file_st.st_size - at, off_t(a.size())));
    if (::pread(file, a.data(), want, at) != static_cast<ssize_t>(want) ||
        ::pread(source, b.data(), want, at) != static_cast<ssize_t>(want) ||
        std::memcmp(a.data(), b.data(), want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

// The store's copy `below` the session directory `session`, open; or none.
base::UniqueFd open_source(const std::filesystem::path& session, const std::string& below) {
  base::UniqueFd dir(::open(session.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || below.empty()) return {};
  auto parent = base::open_parent_beneath(dir.get(), below);
  if (!parent) return {};
  return base::UniqueFd(::openat(parent->dir.get(), parent->name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Takes away the files killed rollbacks made at users' names and never
// gave their bits (fill_at_name): such a file is the rollback's, never the
// user's, however far its fill went. Only a file the name still leads to
// that is the one recorded (device and inode) and has no permission bits
// is taken; it is taken out first and judged where it was taken: holding
// the start of the copy it was being filled from and nothing else, it goes
// (named in `notices`); holding anything else, it is kept aside and
// listed. A file with its bits was put back whole and stays; a name that
// leads elsewhere is left alone. The version each replaced lies in the
// killed rollback's moved-aside folder, listed by list_left_asides.
Result<void, BackupError> take_away_left_made(const RestoreTemporaries& temporaries,
                                              WorkspaceAccess& workspace, TakeOut& take_out,
                                              std::vector<std::string>& notices) {
  for (const RestoreTemporaries::LeftMade& left : temporaries.left_made()) {
    for (const RestoreTemporaries::Made& made : left.files) {
      const std::filesystem::path shown = workspace.shown(made.relative);
      workspace.forget_held();
      auto parent = workspace.parent_of(shown, /*create=*/false);
      if (!parent) continue;
      struct stat st;
      if (::fstat(parent->dir.get(), &st) != 0 || st.st_dev != made.dir_dev ||
          st.st_ino != made.dir_ino) {
        continue;
      }
      if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          st.st_dev != made.dev || st.st_ino != made.ino || !S_ISREG(st.st_mode) ||
          (st.st_mode & 07777) != 0) {
        continue;
      }
      MovedAsideFolder& aside = take_out.aside();
      take_out.judged(shown);
      auto held = aside.hold(parent->dir.get(), parent->name, made.relative, path_text(shown),
                             /*link=*/false);
      if (!held) {
        if (held.error().os_error == ENOENT) continue;
        return Err(std::move(held).error());
      }
      held->name_is_its_own = true;
      struct stat taken;
      if (::fstatat(held->dir->get(), held->name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
          taken.st_dev == made.dev && taken.st_ino == made.ino) {
        // The rollback's own file, in a folder only this user enters: it
        // gets the bits of the copy it was filled from (or the owner's
        // alone), so that it can be read here and, where kept, by its user.
        const base::UniqueFd source = open_source(left.session, made.source);
        struct stat source_st;
        const mode_t mode = source.valid() && ::fstat(source.get(), &source_st) == 0
                                ? (source_st.st_mode & 0777) | S_IRUSR
                                : 0600;
        ::fchmodat(held->dir->get(), held->name.c_str(), mode, 0);
        base::UniqueFd file(::openat(held->dir->get(), held->name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.valid() && ::fstat(file.get(), &taken) == 0 && taken.st_dev == made.dev &&
            taken.st_ino == made.ino && source.valid() &&
            holds_a_start_of(file.get(), source.get()) &&
            ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
          aside.release_holding(*held);
          notices.push_back(path_text(shown) +
                            ": a rollback that was stopped had begun to put the file back here; "
                            "what it had written was taken away");
          continue;
        }
      }
      auto settled = aside.settle(std::move(*held), {});
      if (!settled) return Err(std::move(settled).error());
      take_out.note(shown, *settled);
    }
    temporaries.forget_record(left.record);
  }
  workspace.forget_held();
  return {};
}

// Lists what killed rollbacks moved aside and never answered: every file
// in their moved-aside folders, where it was in the workspace and where
// it is (a copy cut short by the kill, "<name>.tessaron-copy", is passed
// over: what it copies is whole elsewhere). The records go once listed.
void list_left_asides(const RestoreTemporaries& temporaries, const WorkspaceAccess& workspace,
                      std::vector<MovedAside>& moved_aside) {
  for (const RestoreTemporaries::LeftAside& left : temporaries.left_asides()) {
    const std::filesystem::path folder = left.session / "moved-aside" / left.folder;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      const std::string relative = it->path().lexically_relative(folder).string();
      if (relative.ends_with(".tessaron-copy")) continue;
      moved_aside.push_back(MovedAside{workspace.shown(relative), it->path()});
    }
    temporaries.forget_record(left.record);
  }
}

// The records a rollback's holding and moved-aside folders are kept in.
void record_folders(MovedAsideFolder& aside, const RestoreTemporaries& temporaries) {
  aside.record_holdings_with(HoldingRecorder{
      [&temporaries](int dir_fd, const std::string& relative_dir, const std::string& name) {
        return temporaries.record_holding(dir_fd, relative_dir, name);
      },
      [&temporaries](const std::string& record) { temporaries.forget_record(record); },
      [&temporaries](const std::string& folder) { return temporaries.record_aside(folder); }});
}

// Everything killed rollbacks left, found and listed before anything else
// changes: their holding folders emptied, the files they made and never
// finished taken away, their moved-aside folders listed.
Result<void, BackupError> recover_what_was_left(const RestoreTemporaries& temporaries,
                                                WorkspaceAccess& workspace, TakeOut& take_out,
                                                RestoreResult& result) {
  if (auto emptied = empty_left_holdings(temporaries, workspace, take_out); !emptied) {
    return emptied;
  }
  if (auto taken = take_away_left_made(temporaries, workspace, take_out, result.notices); !taken) {
    return taken;
  }
  list_left_asides(temporaries, workspace, result.moved_aside);
  return {};
}

// A recorded turn and its manifest.
struct RecordedTurn {
  std::string id;
  Manifest manifest;
};

// Where a turn stands in the order turns were begun. Manifests written
// before the order was kept come first, among themselves by id bytes.
struct TurnPlace {
  bool ordered = false;
  std::uint64_t order = 0;
  std::string id;
  friend auto operator<=>(const TurnPlace&, const TurnPlace&) = default;
};

// When the turn began, if its manifest says.
std::optional<base::SystemTime> began_at(const Manifest& manifest) {
  if (!manifest.begun_at_ns) return std::nullopt;
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::nanoseconds(*manifest.begun_at_ns)));
}

TurnPlace place_of(const RecordedTurn& turn) {
  return TurnPlace{turn.manifest.begun_order.has_value(), turn.manifest.begun_order.value_or(0),
                   turn.id};
}

// Where the workspace directory is now, by its descriptor: nullopt when that
// cannot be told or it is gone.
std::optional<std::string> current_path_of(int fd) {
  std::string link(PATH_MAX + 1, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return std::nullopt;
  link.resize(static_cast<std::size_t>(n));
  if (link.front() != '/' || link.ends_with(" (deleted)")) return std::nullopt;
  return link;
}

// The rollback acts on the directory, not on its path: when the workspace
// was moved aside meanwhile, the answer names the files where they were
// written, below the directory's new path.
void name_where_written(const WorkspaceRoot& root, RestoreResult& result) {
  if (root.check_current()) return;
  const std::optional<std::string> now = current_path_of(root.fd());
  if (!now || *now == root.canonical()) return;
  auto rename = [&](std::filesystem::path& path) {
    if (const std::optional<std::string> relative = root.relative(path)) {
      path = std::filesystem::path(*now) / *relative;
    }
  };
  for (std::filesystem::path& path : result.restored) rename(path);
  for (std::filesystem::path& path : result.removed) rename(path);
  for (MovedAside& moved : result.moved_aside) rename(moved.path);
}

// What a rollback that stops had already done, for its error: every file
// put back by name, and how many were moved aside or removed:
// " (done before it stopped: restored <path>, <path>; moved aside 2;
// removed 1)"; empty when it had done nothing.
std::string done_before_stopping(const RestoreResult& result) {
  std::vector<std::string> parts;
  if (!result.restored.empty()) {
    std::string restored = "restored ";
    for (const std::filesystem::path& path : result.restored) {
      if (&path != &result.restored.front()) restored += ", ";
      restored += path_text(path);
    }
    parts.push_back(std::move(restored));
  }
  if (!result.moved_aside.empty()) {
    parts.push_back("moved aside " + std::to_string(result.moved_aside.size()));
  }
  if (!result.removed.empty()) parts.push_back("removed " + std::to_string(result.removed.size()));
  if (parts.empty()) return {};
  std::string done = " (done before it stopped: ";
  for (const std::string& part : parts) done += (&part == &parts.front() ? "" : "; ") + part;
  return done + ")";
}

}  // namespace

Result<RestoreResult, BackupError> BackupManager::restore_to_turn(std::string_view target) {
  try {
    // No save or commit of this session records anything until the end.
    std::unique_lock records(records_mutex_);
    // Nothing is read from a checkpoint store that is no longer as it was
    // made (a link swapped in for it may lead to folders anyone wrote).
    if (auto safe = store_.check(); !safe) return Err(std::move(safe).error());
    // A directory the workspace path no longer leads to is not the one the
    // host means: nothing is undone there, nothing is answered for it, unless
    // the workspace is gone or stands empty (below).
    auto current = root_.check_current();
    auto listed = list_turns();
    if (!listed) return Err(std::move(listed).error());
    // Every manifest is read before anything changes: each gives its turn's
    // place, and one that cannot be read stops the rollback here.
    std::vector<RecordedTurn> turns;
    for (std::string& id : *listed) {
      auto manifest = read_manifest(turn_dir(id));
      if (!manifest) return Err(std::move(manifest).error());
      turns.push_back(RecordedTurn{std::move(id), std::move(*manifest)});
    }
    std::optional<TurnPlace> target_place;
    for (const RecordedTurn& turn : turns) {
      if (turn.id == target) target_place = place_of(turn);
    }
    if (!target_place) {
      // Begun in this session without recording anything.
      const std::optional<std::uint64_t> order = begun_order(std::string(target));
      if (!order) return Err(BackupError::not_found("turn " + std::string(target) + " not found"));
      target_place = TurnPlace{true, *order, std::string(target)};
    }
    RestoreResult result;
    for (const std::string& id : incomplete_turns()) {
      const std::optional<std::uint64_t> order = begun_order(id);
      if (order && TurnPlace{true, *order, id} > *target_place) {
        result.incomplete_turns.push_back(id);
      }
    }
    std::vector<const RecordedTurn*> undo;
    for (const RecordedTurn& turn : turns) {
      if (place_of(turn) > *target_place) undo.push_back(&turn);
    }
    if (undo.empty()) {
      if (!current) return Err(std::move(current).error());
      return result;
    }
    // A snapshot taken before this point no longer tells what its run
    // changed: its commit records nothing.
    ++rollbacks_;
    // A turn deleted the whole workspace: it is made again (or the empty
    // folder made in its place is taken) and becomes the session's
    // directory, with its own mode, owner and group at the end.
    bool took_over = false;
    if (!current) {
      auto taken = root_.take_over_again();
      if (!taken) return Err(std::move(taken).error());
      took_over = *taken;
    }
    // Newest first.
    std::sort(undo.begin(), undo.end(), [](const RecordedTurn* a, const RecordedTurn* b) {
      return place_of(*b) < place_of(*a);
    });
    // A directory gets the state from before the earliest undone turn that
    // met it: the oldest turn's record wins.
    std::unordered_map<std::string, RecordedDirectory> directories;
    for (const RecordedTurn* turn : undo) {
      for (const DirectoryRecord& record : turn->manifest.directories) {
        directories.insert_or_assign(record.path,
                                     RecordedDirectory{record, began_at(turn->manifest)});
      }
    }

    WorkspaceAccess workspace(root_, own_folders_.ids(), std::move(directories));
    if (took_over) workspace.finish_root_as(root_.record());
    // One step back per path: the last one, in the order of undoing, that
    // does something (a "modify" without a copy does nothing).
    const int session_fd = store_.session_fd();
    std::vector<std::optional<Planned>> plan;
    std::unordered_map<std::string, std::size_t> planned_at;
    for (const RecordedTurn* turn : undo) {
      const std::filesystem::path dir = turn_dir(turn->id);
      const std::vector<Change>& changes = turn->manifest.changes;
      for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        Planned planned{change->op, std::filesystem::path(change->path), {}, {}};
        if (change->op == ChangeOp::kModify) {
          if (!change->backup) continue;
          planned.copy = dir / *change->backup;
          planned.copy_below = "turn-" + turn->id + "/" + *change->backup;
          auto present = copy_present(session_fd, planned.copy_below, planned.copy);
          if (!present) return Err(std::move(present).error());
          if (!*present) continue;
        }
        const auto [at, fresh] = planned_at.try_emplace(change->path, plan.size());
        if (!fresh) {
          plan[at->second].reset();
          at->second = plan.size();
        }
        plan.push_back(std::move(planned));
      }
    }
    // The copies of the turns that stay: a file to take out that holds the
    // same bytes as one of them for its path loses nothing when it goes.
    HeldCopies held;
    for (const RecordedTurn& turn : turns) {
      if (place_of(turn) > *target_place) continue;
      for (const Change& change : turn.manifest.changes) {
        if (change.op == ChangeOp::kModify && change.backup) {
          held[change.path].push_back("turn-" + turn.id + "/" + *change.backup);
        }
      }
    }
    // The whole rollback is judged before anything changes: what stands in
    // the way of a file to put back, and what cannot be done at all.
    std::vector<const Planned*> restores;
    std::vector<std::string> restored_below;
    for (const std::optional<Planned>& planned : plan) {
      if (!planned || planned->op != ChangeOp::kModify) continue;
      restores.push_back(&*planned);
      if (auto relative = workspace.relative(planned->target)) restored_below.push_back(*relative);
    }
    const std::unordered_set<std::string> folders = folders_on_the_way(restored_below);
    std::map<std::string, Obstacle> obstacles;
    StorePlace store_place;
    {
      struct stat session_st;
      if (::fstat(session_fd, &session_st) != 0) return Err(errno_at(session_dir_, errno));
      store_place = StorePlace{session_st.st_dev, mount_of(session_fd)};
    }
    for (const Planned* planned : restores) {
      if (auto judged = plan_restore(*planned, workspace, folders, store_place, obstacles);
          !judged) {
        return Err(std::move(judged).error());
      }
    }
    // What the undone turns created is judged too: each must be kept when
    // it is taken out.
    for (const std::optional<Planned>& planned : plan) {
      if (!planned || planned->op != ChangeOp::kCreate) continue;
      const std::optional<std::string> relative = workspace.relative(planned->target);
      if (relative && folders.contains(*relative)) continue;
      if (auto judged = plan_restore(*planned, workspace, {}, store_place, obstacles); !judged) {
        return Err(std::move(judged).error());
      }
    }
    // What is in the way goes first, then files are put back, then what
    // the undone turns created is taken out. Nothing is unlinked that holds
    // content the store does not: it is moved aside into the session. Each
    // phase, and each batch, checks the store before it reads from it or
    // writes into it.
    const RollbackHook hook = rollback_hook_;
    MovedAsideFolder aside(session_fd, session_dir_, ops_, [&](const std::filesystem::path& at) {
      if (hook) hook(RollbackStep::kTaken, at);
    });
    aside.drop_into([this] { return undone_.make_folder(); });
    TakeOut take_out(workspace, aside, held, hook, result);
    const RestoreTemporaries temporaries(session_dir_, session_fd);
    record_folders(aside, temporaries);
    // Answered, or stopped with an error that says what was done: either
    // way its moved-aside folders are no longer a killed rollback's.
    struct ForgetFolders {
      MovedAsideFolder& aside;
      ~ForgetFolders() { aside.forget_folders(); }
    } forget_folders{aside};
    // From here on, a rollback that stops says what it had done: the files
    // put back, moved aside and removed stay so.
    auto stopped = [&result](BackupError error) -> Err<BackupError> {
      error.text += done_before_stopping(result);
      return Err(std::move(error));
    };
    // What a killed rollback left is found and listed first.
    if (auto recovered = recover_what_was_left(temporaries, workspace, take_out, result);
        !recovered) {
      return stopped(std::move(recovered).error());
    }
    if (!obstacles.empty()) {
      if (auto safe = store_.check(); !safe) return stopped(std::move(safe).error());
      if (auto cleared = clear_the_way(obstacles, workspace, take_out); !cleared) {
        return stopped(std::move(cleared).error());
      }
    }
    FileIdSet swept;
    if (auto restored =
            restore_all(restores, workspace, store_, temporaries, ops_, take_out, result, swept);
        !restored) {
      return stopped(std::move(restored).error());
    }
    if (auto safe = store_.check(); !safe) return stopped(std::move(safe).error());
    for (const std::optional<Planned>& planned : plan) {
      if (!planned || planned->op != ChangeOp::kCreate) continue;
      // A folder that files put back need is no created file to take out:
      // a file there was taken out as in the way.
      const std::optional<std::string> relative = workspace.relative(planned->target);
      if (relative && folders.contains(*relative)) continue;
      if (auto taken = take_out_created(*planned, workspace, take_out); !taken) {
        return stopped(std::move(taken).error());
      }
    }
    // The undone turns' folders are renamed aside in the held session
    // directory (whatever its path leads to by now) and removed later.
    if (auto safe = store_.check(); !safe) return stopped(std::move(safe).error());
    for (const RecordedTurn* turn : undo) {
      if (auto aside = undone_.set_aside("turn-" + turn->id); !aside) {
        return stopped(errno_at(turn_dir(turn->id), aside.error()));
      }
      // Forgotten as soon as its records are gone, so that a later save in
      // this turn records again even if a rollback stops at a later error.
      ledger_->forget_turn(turn->id);
      result.rolled_back_turns.push_back(turn->id);
    }
    // A file removed as holding nothing to keep, and written to since (an
    // append through a descriptor opened earlier), is kept after all.
    for (auto& [shown, to] : aside.keep_what_changed()) {
      const auto listed = std::find(result.removed.rbegin(), result.removed.rend(), shown);
      if (listed != result.removed.rend()) result.removed.erase(std::next(listed).base());
      result.moved_aside.push_back(MovedAside{std::move(shown), std::move(to)});
    }
    undone_.remove_in_background();
    std::sort(result.rolled_back_turns.begin(), result.rolled_back_turns.end());
    for (std::string& text : aside.lacks().texts()) result.notices.push_back(std::move(text));
    name_where_written(root_, result);
    return result;
  } catch (const std::exception&) {
    return Err(BackupError::other("background task failed"));
  }
}

Result<void, BackupError> BackupManager::recover_left(TurnBegun& begun) {
  const RestoreTemporaries temporaries(session_dir_, store_.session_fd());
  if (!temporaries.anything_left()) return {};
  // No rollback of this session runs meanwhile; another session's records
  // are only a killed process's.
  std::unique_lock records(records_mutex_);
  if (auto safe = store_.check(); !safe) return Err(std::move(safe).error());
  if (auto current = root_.check_current(); !current) return Err(std::move(current).error());
  RestoreResult result;
  WorkspaceAccess workspace(root_, own_folders_.ids(), {});
  MovedAsideFolder aside(store_.session_fd(), session_dir_, ops_);
  record_folders(aside, temporaries);
  struct ForgetFolders {
    MovedAsideFolder& aside;
    ~ForgetFolders() { aside.forget_folders(); }
  } forget_folders{aside};
  const HeldCopies none;
  TakeOut take_out(workspace, aside, none, rollback_hook_, result);
  auto recovered = recover_what_was_left(temporaries, workspace, take_out, result);
  begun.moved_aside = std::move(result.moved_aside);
  for (std::string& text : aside.lacks().texts()) result.notices.push_back(std::move(text));
  begun.notices = std::move(result.notices);
  begun.removed = std::move(result.removed);
  return recovered;
}

}  // namespace tessaron::tools::backup
