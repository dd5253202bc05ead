#include "tools/backup/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace tessaron::tools::backup {
namespace {

// 0 when `dir` exists as a directory (links followed), else an errno value.
int existing_dir(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

}  // namespace

base::Result<void, BackupError> create_private_dirs(const std::filesystem::path& dir) {
  // Walk up to the nearest existing ancestor, then create downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = dir;
  while (true) {
    const int err = existing_dir(current);
    if (err == 0) break;
    if (err != ENOENT) return base::Err(BackupError::from_errno(err));
    missing.push_back(current);
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      if (::chmod(it->c_str(), 0700) != 0) return base::Err(BackupError::from_errno(errno));
      continue;
    }
    const int err = errno;
    // Another thread or process may have created it meanwhile.
    if (err == EEXIST && existing_dir(*it) == 0) continue;
    return base::Err(BackupError::from_errno(err));
  }
  return {};
}

}  // namespace tessaron::tools::backup
