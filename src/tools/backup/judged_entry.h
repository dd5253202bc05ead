#pragma once

// An entry of a workspace folder as a rollback judged it, held open from
// the look until it has been taken out of the way. Between judging an
// entry and acting on its name, the name can change hands (a folder and a
// link trading places, a save by rename): whatever is taken from the name
// is compared with what is held, and anything else goes back to its name.
//
// The comparison rests on a descriptor held open: while it is held, the
// file cannot be freed, so its device and inode number cannot pass to
// another file. It rests on nothing more: some FUSE mounts number nodes by
// path, so that one file can answer with another number after a move, and
// two files with one; both are looked at in the same moment (is_judged),
// and a caller that finds a mismatch tries a bounded number of times and
// never takes a folder for anything else (MovedAsideFolder::hold).

#include <sys/stat.h>

#include <string>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::tools::backup {

struct JudgedEntry {
  base::UniqueFd fd;  // O_PATH | O_NOFOLLOW: the entry itself, a link as the link
  struct stat st {};  // what it was judged to be, looked at through `fd`
};

// Opens the entry `name` of the folder open at `dir` without following it
// and looks at what was opened: that is what is judged. Fails with the
// errno value (ENOENT when nothing is there). Never blocks on a FIFO or a
// device (O_PATH opens nothing for reading). Looked at through `ops`.
base::Result<JudgedEntry, int> judge_entry(int dir, const std::string& name, base::FileOps& ops);

// Whether `taken` (an entry looked at where it was taken to, links not
// followed) is the entry `judged` holds: the same kind of entry, with the
// device and inode number it was judged with, or the one the held
// descriptor gives now (looked at through `ops`, only where the first
// differs). `taken` must have been looked at through the same `ops`.
bool is_judged(const JudgedEntry& judged, const struct stat& taken, base::FileOps& ops);

}  // namespace tessaron::tools::backup
