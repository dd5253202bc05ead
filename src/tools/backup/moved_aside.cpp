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

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

BackupError aside_error(const std::string& shown, BackupError error) {
  error.text = shown + ": " + error.text;
  return error;
}

// Opens the directory `name` in the directory open at `dir_fd`, making it
// (0700) when it is missing, and checks it as the session directory was
// checked: a real directory (no link followed) of this user that group and
// others cannot write. `shown_parent` names `dir_fd` in errors.
Result<base::UniqueFd, BackupError> private_dir_at(int dir_fd, const std::string& name,
                                                   const std::filesystem::path& shown_parent,
                                                   base::FileOps& ops) {
  const std::filesystem::path shown = shown_parent / name;
  const bool made = ops.mkdirat(dir_fd, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return Err(BackupError::from_errno(errno));
  base::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid()) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      return Err(BackupError::other("unsafe checkpoint directory " + shown.string() +
                                    ": it is not a directory of its own"));
    }
    return Err(BackupError::from_errno(error));
  }
  // Whatever the umask took away.
  if (made && ::fchmod(fd.get(), 0700) != 0) return Err(BackupError::from_errno(errno));
  if (::fstat(fd.get(), &st) != 0) return Err(BackupError::from_errno(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Err(BackupError::other("unsafe checkpoint directory " + shown.string() +
                                  ": it is not private to this user"));
  }
  return fd;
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

MovedAsideFolder::MovedAsideFolder(int session_fd, std::filesystem::path session_dir,
                                   base::FileOps& ops)
    : session_fd_(session_fd), session_dir_(std::move(session_dir)), ops_(ops) {}

Result<std::filesystem::path, BackupError> MovedAsideFolder::move(int dir_fd,
                                                                  const std::string& name,
                                                                  const std::string& relative,
                                                                  const std::string& shown) {
  if (!folder_.valid()) {
    const std::string folder = base::new_uuid_v4();
    auto aside = private_dir_at(session_fd_, "moved-aside", session_dir_, ops_);
    if (aside) aside = private_dir_at(aside->get(), folder, session_dir_ / "moved-aside", ops_);
    if (!aside) return Err(aside_error(shown, std::move(aside).error()));
    folder_ = std::move(*aside);
    name_ = folder;
  }
  const std::filesystem::path below(relative);
  std::filesystem::path shown_dir = session_dir_ / "moved-aside" / name_;
  base::UniqueFd held(::dup(folder_.get()));
  if (!held.valid()) return Err(aside_error(shown, BackupError::from_errno(errno)));
  for (const auto& part : below.parent_path()) {
    if (part.empty() || part == "/") continue;
    auto next = private_dir_at(held.get(), part.string(), shown_dir, ops_);
    if (!next) return Err(aside_error(shown, std::move(next).error()));
    held = std::move(*next);
    shown_dir /= part;
  }
  const std::string last = below.filename().string();
  const std::filesystem::path dest = shown_dir / last;
  if (::renameat2(dir_fd, name.c_str(), held.get(), last.c_str(), RENAME_NOREPLACE) == 0) {
    return dest;
  }
  if (errno != EXDEV) return Err(aside_error(shown, BackupError::from_errno(errno)));
  // Across file systems the copy is made by name: through the folder's own
  // descriptor, which no link swapped in for the store can redirect.
  const std::filesystem::path through =
      std::filesystem::path("/proc/self/fd") / std::to_string(held.get()) / last;
  if (const int error = copy_across(dir_fd, name, through)) {
    return Err(aside_error(shown, BackupError::from_errno(error)));
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Err(aside_error(shown, BackupError::from_errno(errno)));
  }
  return dest;
}

}  // namespace tessaron::tools::backup
