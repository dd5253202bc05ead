#pragma once

// The workspace of a checkpoint session, fixed once when the session is
// made: the directory that every snapshot, commit, save and rollback of the
// session acts on, held open, and the canonical path that its records name
// files by. A link to the workspace that is re-pointed later, or a directory
// swapped in at its path, does not move the session.

#include <filesystem>
#include <optional>
#include <string>

#include "base/beneath.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/own_folders.h"

namespace tessaron::tools::backup {

// Move-only; the descriptor is shared by every thread of the session, which
// only ever use it as the starting point of *at calls.
class WorkspaceRoot {
 public:
  // Resolves `workspace` (every link; a relative one against the current
  // directory) to its canonical path and opens that directory, walked from
  // "/" one component at a time without following a link. Fails with
  // "<workspace>: <system error text>" (kOs) when it cannot be resolved or
  // opened; with kInvalidInput "<workspace> is not a directory" for a file
  // or anything else, since a session acts on a directory's entries; with
  // kInvalidInput "<workspace> lies inside the runtime's own folders" when
  // the directory is one of `own` or lies below one.
  static base::Result<WorkspaceRoot, BackupError> fix(const std::filesystem::path& workspace,
                                                      const FileIdSet& own);

  // The workspace as given to fix().
  const std::filesystem::path& workspace() const { return workspace_; }
  // The canonical path at fix() time; records name files below it.
  const std::string& canonical() const { return canonical_; }
  // The directory, open (O_DIRECTORY).
  int fd() const { return fd_.get(); }
  FileId id() const { return id_; }

  // The part of `path` below the canonical path, "/"-separated, compared
  // component by component ("/w/x" is below "/w", "/wx" is not) with
  // letter case; nullopt when `path` is not strictly below it or has a
  // ".." after the root's components.
  std::optional<std::string> relative(const std::filesystem::path& path) const;

  // Fails with "<canonical path>: No such file or directory" (kOs, ENOENT)
  // when the directory has been removed since it was fixed, or with the
  // error of reading its metadata.
  base::Result<void, BackupError> check_present() const;

 private:
  WorkspaceRoot(std::filesystem::path workspace, std::string canonical, base::UniqueFd fd,
                FileId id)
      : workspace_(std::move(workspace)),
        canonical_(std::move(canonical)),
        fd_(std::move(fd)),
        id_(id) {}

  std::filesystem::path workspace_;
  std::string canonical_;
  base::UniqueFd fd_;
  FileId id_;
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
