#pragma once

// The checkpoint copies a session's turns hold, reached below the session
// directory held open: each folder of copies is kept open once reached, as
// a turn's copies lie side by side, as long as the process's descriptor
// budget has room (base/descriptor_budget.h); the one used longest ago is
// let go first, and reached again by its path when a copy in it is asked
// for, never following a link, and only where it is still the folder it
// was (its device and inode).

#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "base/descriptor_budget.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::tools::backup {

// Not thread-safe: one per rollback step that reads copies. `session_fd`
// must outlive it.
class StoreCopies {
 public:
  explicit StoreCopies(int session_fd) : session_fd_(session_fd) {}

  // Opens the copy `below` the session directory ("turn-<id>/originals/
  // <name>") to read, following no link on the way or at it, without
  // blocking. The errno value where it cannot be (ENOENT where it or a
  // folder on the way is missing).
  base::Result<base::UniqueFd, int> open(const std::string& below);

  // Looks at the copy `below` without following a link: its metadata, or
  // nothing where it or a folder on the way is missing; the errno value
  // where that cannot be told.
  base::Result<std::optional<struct stat>, int> look(const std::string& below);

 private:
  // The folder that holds `below`, opened the first time (what stops the
  // walk there: the errno value, and whether a folder is missing), and the
  // copy's name in it.
  struct Failure {
    int error;
    bool missing;
  };
  base::Result<int, Failure> folder_of(const std::string& below, std::string& name);

  // A folder reached, held while the budget has room.
  struct Folder {
    base::HeldDescriptor fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t used = 0;  // when it was last asked for (use_)
  };
  // Lets go of the folder held that was used longest ago, but `keep`.
  bool let_go_one(const Folder* keep);

  const int session_fd_;
  std::unordered_map<std::string, Folder> folders_;  // by their path below
  std::size_t use_ = 0;
};

}  // namespace tessaron::tools::backup
