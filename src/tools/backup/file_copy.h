#pragma once

// Copying file content and permission bits for checkpoint copies and for
// putting saved content back.

#include <filesystem>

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

// Replaces whatever is at `dest` by a copy of the regular file at `source`
// (a symbolic link is followed): the content goes into a new temporary file
// beside `dest` (exclusive create, 0600), which is then renamed over `dest`.
// A symbolic link or a read-only file at `dest` is replaced, never written
// through, and a crash leaves either the old or the new file. The new file
// keeps the permission bits of the regular file it replaces; where there is
// none (nothing there, or a link), it gets those of a plain create (0666
// less the umask). The directory of `dest` must exist. Fails as
// copy_to_new_file, with `dest` untouched.
base::Result<void, BackupError> replace_with_copy(const std::filesystem::path& source,
                                                  const std::filesystem::path& dest);

}  // namespace tessaron::tools::backup
