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

BackupError aside_error(const std::string& shown, BackupError error) {
  error.text = shown + ": " + error.text;
  return error;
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
                                                                  const struct stat& judged,
                                                                  const std::string& relative,
                                                                  const std::string& shown) {
  if (!folder_.valid()) {
    const std::string folder = base::new_uuid_v4();
    auto aside = open_private_dir_at(session_fd_, "moved-aside", session_dir_, ops_);
    if (aside) {
      aside = open_private_dir_at(aside->get(), folder, session_dir_ / "moved-aside", ops_);
    }
    if (!aside) return Err(aside_error(shown, std::move(aside).error()));
    folder_ = std::move(*aside);
    name_ = folder;
  }
  const std::filesystem::path below(relative);
  const std::string parent = below.parent_path().string();
  std::filesystem::path shown_dir = session_dir_ / "moved-aside" / name_;
  if (!last_fd_.valid() || parent != last_parent_) {
    last_fd_.reset();
    base::UniqueFd held(::dup(folder_.get()));
    if (!held.valid()) return Err(aside_error(shown, BackupError::from_errno(errno)));
    for (const auto& part : below.parent_path()) {
      if (part.empty() || part == "/") continue;
      auto next = open_private_dir_at(held.get(), part.string(), shown_dir, ops_);
      if (!next) return Err(aside_error(shown, std::move(next).error()));
      held = std::move(*next);
      shown_dir /= part;
    }
    last_fd_ = std::move(held);
    last_parent_ = parent;
  } else {
    shown_dir /= below.parent_path().relative_path();
  }
  const base::UniqueFd& held = last_fd_;
  const std::string last = below.filename().string();
  const std::filesystem::path dest = shown_dir / last;
  if (::renameat2(dir_fd, name.c_str(), held.get(), last.c_str(), RENAME_NOREPLACE) == 0) {
    struct stat moved;
    if (::fstatat(held.get(), last.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        (moved.st_dev != judged.st_dev || moved.st_ino != judged.st_ino)) {
      ::renameat2(held.get(), last.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
      return Err(BackupError::invalid_input(shown + " changed while it was being moved aside"));
    }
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
