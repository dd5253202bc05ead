#pragma once

// Where a rollback puts the files it takes out of the workspace: below the
// checkpoint session directory, never unlinked, so that content the
// checkpoints did not record (a file renamed into a recorded name, one a
// restore made earlier, one in the way of a folder) survives the rollback.
// Nothing tells a file the turn made from one it only moved there, so no
// file with content is ever destroyed on that ground. The folders stay as
// long as the session (the clean-up of idle sessions removes them with it).

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// The folder of one rollback: <session>/moved-aside/<random UUID>/, made
// (private, 0700) with the first move. Not thread-safe: one per rollback.
class MovedAsideFolder {
 public:
  // `session_fd` is the session directory held open (O_PATH is enough),
  // `session_dir` its path as answers show it. Everything is made and moved
  // relative to `session_fd`, never through the path, so a link swapped in
  // for the checkpoint store meanwhile is never written through. The
  // folders are made through `ops` (mkdirat).
  MovedAsideFolder(int session_fd, std::filesystem::path session_dir, base::FileOps& ops);

  // Moves the entry `name` of the directory open at `dir_fd`, a regular
  // file or a symbolic link (as the link), to the folder, at `relative` (its
  // "/"-separated path below the workspace, so a folder taken out keeps its
  // shape), and gives where it went. A rename where the folder is on the
  // same file system; elsewhere a regular file is copied (content, bits,
  // owner where permitted), flushed, and only then unlinked, and a symbolic
  // link is made again there and then unlinked. Anything else (a FIFO, a
  // socket, a device) is never opened: EXDEV across file systems.
  // The folders of the last path stay open for the next one. `judged` is
  // the entry as the caller judged it (links not followed): when what the
  // rename took is another entry (swapped in meanwhile), it is renamed back
  // and the move fails with kInvalidInput "<shown> changed while it was
  // being moved aside".
  // Fails with "<shown>: <system error text>", `shown` being the path the
  // answer names the entry by, or "<shown>: unsafe checkpoint directory
  // <dir>: <why>" when a folder on the way is not a private directory of
  // this user; then the entry stays where it was (a copy may stay in the
  // folder too).
  base::Result<std::filesystem::path, BackupError> move(int dir_fd, const std::string& name,
                                                        const struct stat& judged,
                                                        const std::string& relative,
                                                        const std::string& shown);

 private:
  int session_fd_;
  std::filesystem::path session_dir_;
  base::FileOps& ops_;
  std::string name_;       // the folder's random name, empty until the first move
  base::UniqueFd folder_;  // the folder, open after the first move
  // The folder of the last move's parent, and its path below folder_.
  std::string last_parent_;
  base::UniqueFd last_fd_;
};

}  // namespace tessaron::tools::backup
