#pragma once

// Copying file content and permission bits for checkpoint copies and for
// putting saved content back.

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// Copies the regular file at `source` (a symbolic link is followed) to a new
// file at `dest`: content and permission bits, with a fresh modification
// time. Whatever is at `dest` first is unlinked (copies keep their source's
// mode and may be read-only); `dest` is then created exclusively, so a link
// planted there is never written through. On failure a partly written
// `dest` is removed. Fails with the operating-system error, or with kind
// invalid input when `source` is not a regular file.
base::Result<void, BackupError> copy_to_new_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& dest);

// Replaces whatever is named `name` in the directory open at `dir_fd` by a
// copy of the regular file at `source` (a symbolic link is followed there:
// `source` is a checkpoint copy): the content goes into a new temporary
// file in that directory (openat, exclusive create without following a
// link, 0600 less the umask), which is flushed and then renamed over
// `name` (renameat), and the directory is flushed. Everything happens
// relative to `dir_fd`, so whatever replaces the directory's path
// meanwhile, nothing is written elsewhere. A symbolic link or a read-only
// file at `name` is replaced, never written through, and a crash leaves
// either the old or the new file. The new file gets the permission bits of
// `source` (for a checkpoint copy, those the file had when it was saved);
// the temporary file takes them only once its content is in, so a private
// file is readable by nobody else at any moment. The temporary file is
// named "<name>.tessaron-restore.<pid>.<16 hex digits>.tmp" (cut to fit
// the file-name limit), the form remove_stale_restore_files knows. Fails
// with the operating-system error, or with kind invalid input when
// `source` is not a regular file; `name` is then untouched and the
// temporary file removed. The temporary file's creation, its one change of
// bits (fchmod), the flushes and the rename go through `ops`.
base::Result<void, BackupError> replace_with_copy(const std::filesystem::path& source, int dir_fd,
                                                  const std::string& name,
                                                  base::FileOps& ops = base::posix_file_ops());

// Removes from the directory open at `dir_fd` the temporary files that
// restores killed before their end left there: regular files named as
// replace_with_copy names them whose process is gone (neither this process
// nor any running process has that id). A running restore's file is left
// alone. Best effort: what cannot be listed or removed stays, silently.
void remove_stale_restore_files(int dir_fd);

}  // namespace tessaron::tools::backup
