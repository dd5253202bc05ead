#pragma once

// The place a checkpoint session writes into, checked at every use as it
// was when the session was made: another program of the user (a model's
// run, say) may have swapped the "checkpoints" directory for a symbolic
// link into the workspace meanwhile, and copies of files such as ".env"
// must never land wherever such a link points.

#include <filesystem>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// Move-only. check() and create_below() may be called from any thread.
class SessionStore {
 public:
  // `session_dir` is held open (without following a link at it), so that no
  // directory made later can take its identity. `top` is where the checks
  // start: the "checkpoints" directory that holds the session directory;
  // when it is empty or does not hold `session_dir`, the session directory
  // alone is checked.
  SessionStore(std::filesystem::path top, std::filesystem::path session_dir);

  // Checks each directory from `top` down to the session directory, as at
  // the session's start (check_private_dir: lstat shows a real directory,
  // not a link, of the effective user that group and others cannot write),
  // and that the session directory is still the one held. Fails with kOther
  // "unsafe checkpoint directory <dir>: <why>", with "<dir>: <system error
  // text>" (kOs) when one of them cannot be looked at (removed, say), or
  // with kOther "unsafe checkpoint directory <session dir>: it is no longer
  // this session's directory".
  base::Result<void, BackupError> check() const;

  // check(), then creates `dir` (a directory below the session directory)
  // and the directories on the way to it, each 0700 and checked as above
  // before anything is made inside it (create_checked_private_dirs; the
  // creations go through `ops`). Fails as check() does, or with the error
  // of a creation.
  base::Result<void, BackupError> create_below(const std::filesystem::path& dir,
                                               base::FileOps& ops) const;

  // The session directory as held (O_PATH: a starting point for *at calls,
  // which then act on that directory whatever its path leads to now), or
  // -1 when it could not be opened. Valid for the life of this object.
  int session_fd() const { return held_.get(); }

 private:
  std::vector<std::filesystem::path> chain_;  // from the top down to the session directory
  base::UniqueFd held_;
};

}  // namespace tessaron::tools::backup
