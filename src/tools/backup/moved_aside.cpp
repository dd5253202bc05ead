#include "tools/backup/moved_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/unique_fd.h"
#include "base/uuid.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/private_dirs.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

BackupError aside_error(const std::string& shown, int error) {
  BackupError out = BackupError::from_errno(error);
  out.text = shown + ": " + out.text;
  return out;
}

// Copies what cannot be renamed across file systems; 0 or an errno value.
int copy_across(int dir_fd, const std::string& name, const std::filesystem::path& dest) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size() - 1);
    if (n < 0) return errno;
    target[static_cast<std::size_t>(n)] = '\0';
    return ::symlink(target.data(), dest.c_str()) == 0 ? 0 : errno;
  }
  if (!S_ISREG(st.st_mode)) return EXDEV;
  if (auto copied = copy_checked_file(dir_fd, name, st, dest); !copied) {
    return copied.error().os_error != 0 ? copied.error().os_error : EIO;
  }
  // The only copy must be on disk before the file goes.
  base::UniqueFd copy(::open(dest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.valid()) return errno;
  return ::fsync(copy.get()) == 0 ? 0 : errno;
}

}  // namespace

MovedAsideFolder::MovedAsideFolder(std::filesystem::path session_dir)
    : session_dir_(std::move(session_dir)) {}

Result<std::filesystem::path, BackupError> MovedAsideFolder::move(int dir_fd,
                                                                  const std::string& name,
                                                                  const std::string& relative,
                                                                  const std::string& shown) {
  if (folder_.empty()) folder_ = session_dir_ / "moved-aside" / base::new_uuid_v4();
  const std::filesystem::path dest = folder_ / relative;
  if (auto made = create_checked_private_dirs(session_dir_, dest.parent_path()); !made) {
    BackupError error = std::move(made).error();
    error.text = shown + ": " + error.text;
    return Err(std::move(error));
  }
  if (::renameat2(dir_fd, name.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    return dest;
  }
  if (errno != EXDEV) return Err(aside_error(shown, errno));
  if (const int error = copy_across(dir_fd, name, dest)) return Err(aside_error(shown, error));
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Err(aside_error(shown, errno));
  }
  return dest;
}

}  // namespace tessaron::tools::backup
