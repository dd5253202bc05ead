#pragma once

// Where a checkpoint session's workspace lies, and which recorded paths lie
// inside it: the only ones a save records and a rollback touches.

#include <filesystem>
#include <optional>
#include <string>

#include "base/beneath.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// The workspace's canonical path (every link resolved), read when the value
// is made. Saves and snapshots record paths below it in that form. Plain
// value.
class WorkspaceRoot {
 public:
  // Resolves `workspace` (as given to create_session, a relative one
  // against the current directory) now.
  explicit WorkspaceRoot(const std::filesystem::path& workspace);

  // The canonical path; nullopt when the workspace could not be resolved
  // (it does not exist, for example).
  const std::optional<std::string>& canonical() const { return canonical_; }
  // The errno value of the failed resolution; 0 when it succeeded.
  int resolve_error() const { return resolve_error_; }

  // The part of `path` below the canonical path, "/"-separated, compared
  // component by component ("/w/x" is below "/w", "/wx" is not) with
  // letter case; nullopt when `path` is not strictly below it or has a
  // ".." after the root's components.
  std::optional<std::string> relative(const std::filesystem::path& path) const;

  // Opens the directory at the canonical path, walked from "/" one
  // component at a time without following a link, so that what is opened
  // is what that path names now, not wherever a link put in its way since
  // leads. Fails with "<workspace>: <system error text>" when the
  // workspace could not be resolved, or as beneath_error says for a
  // component swapped since.
  base::Result<base::UniqueFd, BackupError> open() const;

 private:
  std::filesystem::path workspace_;
  std::optional<std::string> canonical_;
  int resolve_error_ = 0;
};

// The display error of a walk below `root` (a path text) that stopped:
// "<root>/<at> is a symbolic link, not followed", "<root>/<at> is not a
// directory" (both kOs with ENOTDIR), or "<root>/<at>: <system error
// text>" (kOs with the errno value).
BackupError beneath_error(const std::string& root, const base::BeneathError& why);

}  // namespace tessaron::tools::backup
