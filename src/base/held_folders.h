#pragma once

// A way down from a folder the caller holds, a folder per level, each
// level's descriptor held through the process's DescriptorBudget while it
// has room. A level the budget cannot hold is let go, its device and inode
// noted while it is still open, and reached again when it is asked for: by
// its name from the nearest level still held, a name at a time, never
// following a link (O_NOFOLLOW | O_DIRECTORY), and it must be the very
// folder it was (the same device and inode), else the chain stops there.
// So a path of any depth is walked with a few descriptors: the levels held
// thin out away from where the walk works, and one let go is near one still
// held.
//
// What the chain rests on: a folder reached again is known only by its
// device and inode, which prove identity only while it is held; a folder
// removed and another made at its name meanwhile could take its numbers
// (some FUSE mounts give one per path). A caller that acts on a folder
// in a way that must not land elsewhere holds it (the deepest level is
// always held).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/descriptor_budget.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// Not thread-safe: one per walk. The base descriptor must outlive it.
class HeldFolders {
 public:
  // `reopen_flags`: how a level let go is opened again (with O_DIRECTORY,
  // O_NOFOLLOW and O_CLOEXEC added): O_PATH for a starting point of the
  // *at calls, O_RDONLY where the levels are read or flushed.
  explicit HeldFolders(int base_fd, int reopen_flags = O_PATH,
                       DescriptorBudget& budget = DescriptorBudget::process())
      : base_fd_(base_fd), reopen_flags_(reopen_flags), budget_(budget) {}
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // The levels below the base.
  std::size_t size() const { return levels_.size(); }
  bool empty() const { return levels_.empty(); }
  // The name of level `level` (1 to size()) in the folder above it.
  const std::string& name(std::size_t level) const { return levels_[level - 1].name; }
  // Its metadata as it was entered.
  const struct stat& st(std::size_t level) const { return levels_[level - 1].st; }

  // Enters `name` below the deepest level: `fd` is that folder, opened by
  // the caller (which judged it), `st` its metadata. Lets go of other levels
  // while the budget is over its room; the new deepest level stays held.
  void push(std::string name, UniqueFd fd, const struct stat& st);

  // Keeps the first `levels` levels.
  void truncate(std::size_t levels);

  // The descriptor of level `level` (0: the base), reached again where it
  // was let go; valid, with the level above it, until the next push,
  // truncate or at() of another level. Fails with ESTALE where another folder stands at a name on
  // the way now (or the folder is gone: ENOENT, ENOTDIR, ELOOP), or with the errno value of the
  // call that failed.
  Result<int, int> at(std::size_t level);

  // The deepest level's descriptor (at(size())).
  Result<int, int> deepest() { return at(levels_.size()); }

  // A call of the walk's own was refused for want of a descriptor: lets go
  // of one level held other than the deepest and the one above it, so that
  // the call can be tried again; false where none is left to let go (the
  // call then fails with the system's reason).
  bool let_go() { return let_go_one(levels_.size()); }

 private:
  struct Level {
    std::string name;
    HeldDescriptor fd;
    struct stat st;
  };

  // Lets go of one level held other than `keep`, the one above it and the
  // deepest: the one farthest from the deepest for its rank (how many
  // times 2 divides its number: the distance divided by 2 to the rank), so
  // that those held thin out away from where the walk works, a level of
  // rank r kept while it is within some multiple of 2^r of the deepest, and
  // a level let go is reached again from one held a few times as far off
  // as it is from the deepest: a way walked down and back up reaches each
  // level again at a cost of O(log depth), and a let-go costs O(log depth)
  // (a look at each rank's farthest). False where none is left to let go.
  bool let_go_one(std::size_t keep);
  // Notes level `level` as held in ranks_.
  void note_held(std::size_t level);
  // Lets go of levels while the budget is over its room.
  void fit(std::size_t keep);

  const int base_fd_;
  const int reopen_flags_;
  DescriptorBudget& budget_;
  std::vector<Level> levels_;
  // The levels held, by rank, in order.
  static constexpr std::size_t kRanks = 64;
  std::array<std::set<std::size_t>, kRanks> ranks_;
};

}  // namespace tessaron::base
