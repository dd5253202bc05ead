#pragma once

// Creating the checkpoint directories, which hold copies of files such as
// ".env" for days and so are readable by their owner only.

#include <sys/stat.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// Creates `dir` and any missing parents, each with mode 0700 (set with
// chmod, whatever the umask). Directories that already exist are left as
// they are and are not an error; anything else that is in the way is.
// Fails with the operating-system error. Safe against concurrent callers
// creating the same directories. The creations go through `ops` (mkdir).
base::Result<void, BackupError> create_private_dirs(const std::filesystem::path& dir,
                                                    base::FileOps& ops = base::posix_file_ops());

// Checks that `dir` is a directory only its owner can change: lstat shows a
// real directory (not a symbolic link) owned by the effective user, with
// neither group nor other write permission. Fails with kOther
// "unsafe checkpoint directory <dir>: <why>", or with the operating-system
// error of the lstat.
base::Result<void, BackupError> check_private_dir(const std::filesystem::path& dir);

// Creates `dir` below `top` (a descendant of it, or `top` itself): the
// parents of `top` as create_private_dirs does, then `top` and each
// directory from there down to `dir` with mode 0700. Every directory from
// `top` to `dir`, created now or found existing, must pass
// check_private_dir before anything is created inside it. The creations
// below `top` go through `ops` (mkdir).
base::Result<void, BackupError> create_checked_private_dirs(
    const std::filesystem::path& top, const std::filesystem::path& dir,
    base::FileOps& ops = base::posix_file_ops());

// Opens the directory `name` in the directory open at `dir_fd` (an O_PATH
// descriptor is enough), making it (0700, whatever the umask) when it is
// missing, and checks it as check_private_dir does, without following a
// link: a real directory of the effective user that group and others
// cannot write. `shown_parent` names `dir_fd` in errors. Gives the
// directory open for reading. Fails with kOther "unsafe checkpoint
// directory <shown_parent>/<name>: <why>", or with the operating-system
// error. The creation goes through `ops` (mkdirat). `looked`, where given,
// receives the directory's metadata as it was checked.
base::Result<base::UniqueFd, BackupError> open_private_dir_at(
    int dir_fd, const std::string& name, const std::filesystem::path& shown_parent,
    base::FileOps& ops = base::posix_file_ops(), struct stat* looked = nullptr);

}  // namespace tessaron::tools::backup
