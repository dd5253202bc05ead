#include "base/removed_scratch.h"

namespace tessaron::base {

void RemovedScratchFolders::record(dev_t device, ino_t inode, std::string name) {
  std::lock_guard lock(mu_);
  removed_.emplace(device, inode, std::move(name));
}

bool RemovedScratchFolders::was_removed(dev_t device, ino_t inode, std::string_view name) const {
  std::lock_guard lock(mu_);
  return removed_.contains(std::make_tuple(device, inode, std::string(name)));
}

RemovedScratchFolders& process_removed_scratch_folders() {
  // Deletions and tools of every request share it until the process ends,
  // when tools may still run on other threads: never destroyed.
  static RemovedScratchFolders* const instance = new RemovedScratchFolders;
  return *instance;
}

}  // namespace tessaron::base
