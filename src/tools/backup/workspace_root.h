#pragma once

// The workspace of a checkpoint session, fixed once when the session is
// made: the directory that every snapshot, commit, save and rollback of the
// session acts on, held open, and the canonical path that its records name
// files by. A link to the workspace that is re-pointed later, or a directory
// swapped in at its path, does not move the session; check_current tells
// that the path no longer leads to it, so that nothing is recorded or
// undone for a directory the host no longer means.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/manifest.h"
#include "tools/backup/own_folders.h"

namespace tessaron::tools::backup {

// Move-only; the descriptor is shared by every thread of the session, which
// only ever use it as the starting point of *at calls.
class WorkspaceRoot {
 public:
  // Resolves `workspace` (every link; a relative one against the current
  // directory) to its canonical path and opens that directory (O_PATH),
  // walked from "/" one component at a time without following a link, so
  // that a directory on the way that may only be searched (0711) is no
  // obstacle. Fails with "<workspace>: <system error text>" (kOs) when it
  // cannot be resolved or opened, or when its entries may not be read
  // ("Permission denied"); with kInvalidInput "<workspace> is not a
  // directory" for a file or anything else, since a session acts on a
  // directory's entries; with kInvalidInput "<workspace> lies inside the
  // runtime's own folders" when the directory is one of `own` or lies
  // below one.
  static base::Result<WorkspaceRoot, BackupError> fix(const std::filesystem::path& workspace,
                                                      const FileIdSet& own);

  // The workspace as given to fix().
  const std::filesystem::path& workspace() const { return workspace_; }
  // The canonical path at fix() time; records name files below it.
  const std::string& canonical() const { return canonical_; }
  // The directory, open (O_PATH | O_DIRECTORY): a starting point for the
  // *at calls; open "." from it to read its entries. After take_over_again
  // the new directory's; an earlier descriptor stays open (and so valid for
  // whoever still holds it) as long as this object lives.
  int fd() const { return bindings_->current.load()->fd.get(); }
  FileId id() const { return bindings_->current.load()->id; }
  // The permission bits, owner and group the directory had at fix() time,
  // with the canonical path.
  const DirectoryRecord& record() const { return record_; }

  // For a rollback of a workspace that a turn deleted. When check_current
  // fails because nothing is at the workspace path any more, makes the
  // directory again at the canonical path (mode 0700: the caller gives it
  // record() at the end); when it fails because a directory that holds
  // nothing stands there now, takes that one. Either way the directory at
  // the canonical path, which the workspace path must lead to, is the
  // session's directory from then on (fd(), id(), check_current). An
  // empty folder is taken only when it is provably the workspace's own: it
  // belongs to this server's user (or to the recorded owner, where this
  // server may give folders to that owner), and no one may write in it
  // whom record() did not allow (group write only with the recorded bit
  // and group, others' write only with the recorded bit; ACLs are not
  // looked at). Gives false, changing nothing, when check_current holds;
  // true when it took over a directory. Fails, changing nothing, with
  // kInvalidInput "<workspace> stands empty but belongs to uid <uid>, not
  // to this server's user: it is not taken over as the workspace", or
  // "<workspace> stands empty but users the workspace did not allow may
  // write in it (mode <mode>, group <gid>; the workspace had <mode>, group
  // <gid>): it is not taken over as the workspace" (modes as four octal
  // digits); with check_current's error for anything else: a directory
  // that holds something, something that is not a directory, a parent
  // directory that is missing or a link, or a workspace path that leads
  // elsewhere. Thread-safe; the caller keeps every other user of the
  // session away meanwhile.
  base::Result<bool, BackupError> take_over_again() const;

  // The part of `path` below the canonical path, "/"-separated, compared
  // component by component ("/w/x" is below "/w", "/wx" is not) with
  // letter case; nullopt when `path` is not strictly below it or has a
  // ".." after the root's components.
  std::optional<std::string> relative(const std::filesystem::path& path) const;

  // The directories between the root and the file at `relative` (a path
  // below the root; both ends left out), each with its canonical path,
  // permission bits, owner and group, reached one component at a time
  // without following a link; the list stops at the first directory that
  // cannot be reached.
  std::vector<DirectoryRecord> directories_on_the_way(std::string_view relative) const;

  // Checks that the workspace path (as given to fix(), links followed) still
  // names the fixed directory, by device and inode. Fails with
  // "<workspace>: No such file or directory" (kOs, ENOENT) when nothing is
  // there any more, with "<workspace>: <system error text>" when it cannot
  // be looked at, and with kInvalidInput "<workspace> is no longer the
  // directory its checkpoints were recorded in" when it names another
  // directory or anything else (the workspace removed and made again, moved
  // aside with a new one made in its place, or a link re-pointed).
  base::Result<void, BackupError> check_current() const;

 private:
  // One directory the session has been bound to.
  struct Bound {
    base::UniqueFd fd;
    FileId id;
  };
  // Every binding, the current one first made at fix(); none is closed
  // before the root goes, so a descriptor handed out stays valid.
  struct Bindings {
    std::mutex mu;
    std::vector<std::unique_ptr<Bound>> all;
    std::atomic<const Bound*> current{nullptr};
  };

  WorkspaceRoot(std::filesystem::path workspace, std::string canonical, base::UniqueFd fd,
                FileId id, DirectoryRecord record);

  // take_over_again's check of an empty folder found at the canonical
  // path, open at `fd` (O_PATH), whose metadata is `st`.
  base::Result<void, BackupError> provably_ours(int fd, const struct stat& st) const;

  std::filesystem::path workspace_;
  std::string canonical_;
  std::unique_ptr<Bindings> bindings_;
  DirectoryRecord record_;
};

// The display error of a walk below `root` (a path text) that stopped:
// "<root>/<at> is a symbolic link, not followed", "<root>/<at> is not a
// directory" (both kOs with ENOTDIR), or "<root>/<at>: <system error
// text>" (kOs with the errno value).
BackupError beneath_error(const std::string& root, const base::BeneathError& why);

// True when the walk stopped because the path names nothing: a directory on
// the way is missing (kMissing) or is no longer a directory (kNotDirectory),
// as ENOENT and ENOTDIR say for a path (is_absent_errno). A link on the way
// (kLink) or any other failure cannot tell.
bool is_absent_beneath(const base::BeneathError& why);

}  // namespace tessaron::tools::backup
