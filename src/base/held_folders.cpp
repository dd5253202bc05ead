#include "base/held_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace tessaron::base {

namespace {

// A level's rank: how many times 2 divides its number. The levels let go
// first are those of the lowest rank, so the ones held thin out evenly:
// at any time they are the multiples of a power of two and the few kept
// near where the walk works.
std::size_t rank_of(std::size_t level) { return static_cast<std::size_t>(std::countr_zero(level)); }

}  // namespace

void HeldFolders::push(std::string name, UniqueFd fd, const struct stat& st) {
  levels_.push_back(Level{std::move(name), budget_.hold(std::move(fd)), st});
  note_held(levels_.size());
  fit(levels_.size());
}

void HeldFolders::truncate(std::size_t levels) {
  // What ranks_ still says of the levels gone is passed over when met.
  if (levels < levels_.size()) levels_.resize(levels);
}

void HeldFolders::note_held(std::size_t level) {
  ranks_[rank_of(level)].push_back(level);
  // Entries for levels let go, gone or noted twice are dropped when met;
  // where they outnumber the levels, they are all dropped at once, so
  // each note pays for at most one entry looked at again.
  if (++noted_ > 2 * levels_.size() + kRanks) {
    for (std::vector<std::size_t>& rank : ranks_) rank.clear();
    noted_ = 0;
    for (std::size_t at = 1; at <= levels_.size(); ++at) {
      if (levels_[at - 1].fd.valid()) {
        ranks_[rank_of(at)].push_back(at);
        ++noted_;
      }
    }
  }
}

bool HeldFolders::let_go_one(std::size_t keep) {
  const std::size_t deepest = levels_.size();
  // The levels kept (at most three) met on the way, noted again after.
  std::size_t kept[3];
  std::size_t kept_count = 0;
  bool done = false;
  for (std::vector<std::size_t>& rank : ranks_) {
    while (!rank.empty()) {
      const std::size_t level = rank.back();
      rank.pop_back();
      --noted_;
      if (level > deepest || !levels_[level - 1].fd.valid()) continue;
      if (level == deepest || level == keep || level + 1 == keep) {
        if (std::find(kept, kept + kept_count, level) == kept + kept_count) {
          kept[kept_count++] = level;
        }
        continue;
      }
      levels_[level - 1].fd.reset();
      done = true;
      break;
    }
    if (done) break;
  }
  for (std::size_t i = 0; i < kept_count; ++i) {
    ranks_[rank_of(kept[i])].push_back(kept[i]);
    ++noted_;
  }
  return done;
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
