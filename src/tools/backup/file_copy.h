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

// Copies the regular file at `source` over `dest` in place: `dest` is
// created or truncated (a link at `dest` is followed), then gets the
// content and the permission bits of `source`. Fails as copy_to_new_file.
base::Result<void, BackupError> copy_over_file(const std::filesystem::path& source,
                                               const std::filesystem::path& dest);

}  // namespace tessaron::tools::backup
