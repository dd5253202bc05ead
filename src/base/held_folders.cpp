#include "base/held_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tessaron::base {

void HeldFolders::push(std::string name, UniqueFd fd, const struct stat& st) {
  levels_.push_back(Level{std::move(name), budget_.hold(std::move(fd)), st});
  fit(levels_.size());
}

void HeldFolders::truncate(std::size_t levels) {
  if (levels < levels_.size()) levels_.resize(levels);
}

bool HeldFolders::let_go_one(std::size_t keep) {
  std::size_t chosen = 0;
  std::size_t shortest = 0;
  std::size_t below = 0;  // the deepest level held so far (the base at first)
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    if (!levels_[level - 1].fd.valid()) continue;
    if (level != keep && level + 1 != keep) {
      std::size_t above = level + 1;
      while (above < levels_.size() && !levels_[above - 1].fd.valid()) ++above;
      if (chosen == 0 || above - below < shortest) {
        chosen = level;
        shortest = above - below;
      }
    }
    below = level;
  }
  if (chosen == 0) return false;
  levels_[chosen - 1].fd.reset();
  return true;
}

void HeldFolders::fit(std::size_t keep) {
  while (budget_.over()) {
    if (!let_go_one(keep)) return;
  }
}

Result<int, int> HeldFolders::at(std::size_t level) {
  if (level == 0) return base_fd_;
  if (levels_[level - 1].fd.valid()) return levels_[level - 1].fd.get();
  std::size_t from = level;
  while (from > 1 && !levels_[from - 2].fd.valid()) --from;
  for (std::size_t d = from; d <= level; ++d) {
    const int above = d == 1 ? base_fd_ : levels_[d - 2].fd.get();
    Level& here = levels_[d - 1];
    UniqueFd fd;
    for (;;) {
      fd.reset(
          ::openat(above, here.name.c_str(), reopen_flags_ | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) break;
      const int why = errno;
      // Short of a descriptor: one level fewer is held, and it is tried
      // again while there is one to let go (never the one above).
      if (!short_of_descriptors(why) || !let_go_one(d - 1)) {
        return Err(why == ENOENT || why == ENOTDIR || why == ELOOP ? ESTALE : why);
      }
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Err(errno);
    if (st.st_dev != here.st.st_dev || st.st_ino != here.st.st_ino) return Err(ESTALE);
    here.fd = budget_.hold(std::move(fd));
  }
  fit(level);
  return levels_[level - 1].fd.get();
}

}  // namespace tessaron::base
