#include "base/held_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cmath>

namespace tessaron::base {

namespace {

// A level's rank: how many times 2 divides its number.
std::size_t rank_of(std::size_t level) { return static_cast<std::size_t>(std::countr_zero(level)); }

}  // namespace

void HeldFolders::push(std::string name, UniqueFd fd, const struct stat& st) {
  levels_.push_back(Level{std::move(name), budget_.hold(std::move(fd)), st});
  note_held(levels_.size());
  fit(levels_.size());
}

void HeldFolders::truncate(std::size_t levels) {
  if (levels >= levels_.size()) return;
  for (std::set<std::size_t>& rank : ranks_) rank.erase(rank.upper_bound(levels), rank.end());
  levels_.resize(levels);
}

void HeldFolders::note_held(std::size_t level) { ranks_[rank_of(level)].insert(level); }

bool HeldFolders::let_go_one(std::size_t keep) {
  const std::size_t deepest = levels_.size();
  // Of each rank, the level farthest from the deepest (the first not kept);
  // of those, the one farthest for its rank.
  std::set<std::size_t>* chosen_rank = nullptr;
  std::set<std::size_t>::iterator chosen;
  double farthest = -1;
  for (std::size_t r = 0; r < kRanks; ++r) {
    std::set<std::size_t>& rank = ranks_[r];
    auto it = rank.begin();
    while (it != rank.end() && (*it == deepest || *it == keep || *it + 1 == keep)) ++it;
    if (it == rank.end()) continue;
    const double far = std::ldexp(static_cast<double>(deepest - *it), -static_cast<int>(r));
    if (far >= farthest) {
      farthest = far;
      chosen_rank = &rank;
      chosen = it;
    }
  }
  if (chosen_rank == nullptr) return false;
  levels_[*chosen - 1].fd.reset();
  chosen_rank->erase(chosen);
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
          open_at(above, here.name.c_str(), reopen_flags_ | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    note_held(d);
    // Within the room as it goes: the levels reached again on the way are
    // let go again (the lowest rank first) rather than refused for want of
    // a descriptor.
    fit(d);
  }
  fit(level);
  return levels_[level - 1].fd.get();
}

}  // namespace tessaron::base
