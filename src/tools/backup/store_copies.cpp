#include "tools/backup/store_copies.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/beneath.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

Result<int, StoreCopies::Failure> StoreCopies::folder_of(const std::string& below,
                                                         std::string& name) {
  const std::size_t slash = below.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : below.substr(0, slash);
  name = slash == std::string::npos ? below : below.substr(slash + 1);
  auto found = folders_.find(parent);
  if (found == folders_.end()) {
    // Walked, and the path judged, the first time only.
    auto dir = base::open_parent_beneath(session_fd_, below);
    if (!dir) {
      return Err(Failure{dir.error().error != 0 ? dir.error().error : ENOENT,
                         dir.error().kind == base::BeneathError::Kind::kMissing});
    }
    found = folders_.emplace(parent, std::move(dir->dir)).first;
  }
  return found->second.get();
}

Result<base::UniqueFd, int> StoreCopies::open(const std::string& below) {
  std::string name;
  auto dir = folder_of(below, name);
  if (!dir) return Err(dir.error().error);
  base::UniqueFd fd(::openat(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Err(errno);
  return fd;
}

Result<std::optional<struct stat>, int> StoreCopies::look(const std::string& below) {
  std::string name;
  auto dir = folder_of(below, name);
  if (!dir) {
    if (dir.error().missing) return std::optional<struct stat>();
    return Err(dir.error().error);
  }
  struct stat st;
  if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return Err(errno);
}

}  // namespace tessaron::tools::backup
