#include "tools/backup/judged_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/descriptor_budget.h"

namespace tessaron::tools::backup {

base::Result<JudgedEntry, int> judge_entry(int dir, const std::string& name, base::FileOps& ops) {
  JudgedEntry judged;
  judged.fd.reset(base::open_at(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!judged.fd.valid()) return base::Err(errno);
  if (ops.fstat(judged.fd.get(), &judged.st) != 0) return base::Err(errno);
  return judged;
}

bool is_judged(const JudgedEntry& judged, const struct stat& taken, base::FileOps& ops) {
  if ((taken.st_mode & S_IFMT) != (judged.st.st_mode & S_IFMT)) return false;
  if (taken.st_dev == judged.st.st_dev && taken.st_ino == judged.st.st_ino) return true;
  // Looked at again now: a file system that numbers nodes by path gives
  // the held node the number of where it is now, as it does the entry
  // taken.
  struct stat now;
  if (ops.fstat(judged.fd.get(), &now) != 0) return false;
  return (now.st_mode & S_IFMT) == (judged.st.st_mode & S_IFMT) && taken.st_dev == now.st_dev &&
         taken.st_ino == now.st_ino;
}

}  // namespace tessaron::tools::backup
