#include "tools/backup/store_copies.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/beneath.h"
#include "base/descriptor_budget.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

std::string copies_folder_of(const std::string& below) {
  const std::size_t slash = below.rfind('/');
  return slash == std::string::npos ? std::string() : below.substr(0, slash);
}

}  // namespace

bool StoreCopies::let_go_one(const Folder* keep) {
  Folder* oldest = nullptr;
  for (auto& [path, folder] : folders_) {
    if (&folder == keep || !folder.fd.valid()) continue;
    if (oldest == nullptr || folder.used < oldest->used) oldest = &folder;
  }
  if (oldest == nullptr) return false;
  oldest->fd.reset();
  return true;
}

Result<int, StoreCopies::Failure> StoreCopies::folder_of(const std::string& below,
                                                         std::string& name) {
  const std::size_t slash = below.rfind('/');
  const std::string parent = copies_folder_of(below);
  name = slash == std::string::npos ? below : below.substr(slash + 1);
  auto found = folders_.find(parent);
  if (found == folders_.end() || !found->second.fd.valid()) {
    // Walked, and the path judged, each time it is reached; a folder let go
    // must be the one it was.
    // Short of a descriptor: a folder held is let go (not this one), else
    // it waits for room (base::RoomToOpen).
    Folder* keep = found == folders_.end() ? nullptr : &found->second;
    base::RoomToOpen room;
    auto dir = base::open_parent_beneath(session_fd_, below);
    while (!dir && room.again(dir.error().error, [&] { return let_go_one(keep); })) {
      dir = base::open_parent_beneath(session_fd_, below);
    }
    if (!dir) {
      return Err(Failure{dir.error().error != 0 ? dir.error().error : ENOENT,
                         dir.error().kind == base::BeneathError::Kind::kMissing});
    }
    struct stat st;
    if (::fstat(dir->dir.get(), &st) != 0) return Err(Failure{errno, false});
    if (found == folders_.end()) {
      found = folders_.emplace(parent, Folder{{}, st.st_dev, st.st_ino, 0}).first;
    } else if (found->second.dev != st.st_dev || found->second.ino != st.st_ino) {
      // Another folder stands at its path now: none of its files is a copy
      // this rollback read before.
      return Err(Failure{ESTALE, false});
    }
    found->second.fd = base::DescriptorBudget::process().hold(std::move(dir->dir));
    while (base::DescriptorBudget::process().over() && let_go_one(&found->second)) {
    }
  }
  found->second.used = ++use_;
  return found->second.fd.get();
}

Result<base::UniqueFd, int> StoreCopies::open(const std::string& below) {
  std::string name;
  auto dir = folder_of(below, name);
  if (!dir) return Err(dir.error().error);
  // Short of a descriptor: a folder held is let go (not this one), else it
  // waits for room.
  Folder* keep = &folders_[copies_folder_of(below)];
  base::RoomToOpen room;
  for (;;) {
    base::UniqueFd fd(
        base::open_at(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int why = errno;
    if (!room.again(why, [&] { return let_go_one(keep); })) return Err(why);
  }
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
