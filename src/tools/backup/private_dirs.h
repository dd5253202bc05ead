#pragma once

// Creating the checkpoint directories, which hold copies of files such as
// ".env" for days and so are readable by their owner only.

#include <filesystem>

#include "base/result.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// Creates `dir` and any missing parents, each with mode 0700 (set with
// chmod, whatever the umask). Directories that already exist are left as
// they are and are not an error; anything else that is in the way is.
// Fails with the operating-system error. Safe against concurrent callers
// creating the same directories.
base::Result<void, BackupError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace tessaron::tools::backup
