#include "tools/backup/own_folders.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "base/descriptor_budget.h"

namespace tessaron::tools::backup {

OwnFolders::OwnFolders(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {
  std::lock_guard lock(mu_);
  refresh_locked();
}

void OwnFolders::refresh_locked() const {
  // A removed one goes: nothing can reach it any more, and its identity,
  // free for reuse once closed, must not stay in the set.
  std::erase_if(held_, [](const Held& held) {
    struct stat st;
    return ::fstat(held.fd->get(), &st) != 0 || st.st_nlink == 0;
  });
  for (const auto& path : paths_) {
    if (path.empty()) continue;
    auto fd =
        std::make_shared<base::UniqueFd>(base::open_at(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!fd->valid() || ::fstat(fd->get(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    const FileId id = file_id(st);
    const bool known =
        std::any_of(held_.begin(), held_.end(), [&](const Held& held) { return held.id == id; });
    if (!known) held_.push_back(Held{id, std::move(fd)});
  }
}

HeldIds OwnFolders::ids() const {
  std::lock_guard lock(mu_);
  refresh_locked();
  HeldIds out;
  for (const Held& held : held_) {
    out.ids.insert(held.id);
    out.held.push_back(held.fd);
  }
  return out;
}

}  // namespace tessaron::tools::backup
