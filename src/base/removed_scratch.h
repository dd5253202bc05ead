#pragma once

// The sessions' scratch folders that a deletion removed, as the deletion
// was told them (its scratch root and the session's id): the folder that
// held each one, by device and inode, and the entry's name. A session's
// deletion records its folder here before it removes it; a tool that makes
// missing folders (tools/util/scratch_folders.h) refuses to make one of
// these again, so that a run still going when its session was deleted
// brings none of it back. Nothing else is known as a scratch folder: a
// folder's own name says nothing about whose it is.
//
// The record lives as long as the process and grows by one entry per
// removed folder. Thread-safe.

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace tessaron::base {

class RemovedScratchFolders {
 public:
  // Notes that the entry `name` of the folder (`device`, `inode`) is a
  // deleted session's scratch folder. Called before the removal, so that a
  // writer that finds the folder gone finds the record too.
  void record(dev_t device, ino_t inode, std::string name);

  // True when record() named this entry.
  bool was_removed(dev_t device, ino_t inode, std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::set<std::tuple<dev_t, ino_t, std::string>, std::less<>> removed_;
};

// The process's record: the one its deletions write and its tools read.
RemovedScratchFolders& process_removed_scratch_folders();

}  // namespace tessaron::base
