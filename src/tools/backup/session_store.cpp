/*
 * Holds a session directory open from construction on and verifies the path to it again before
 * creating anything below it. The constructor builds the chain of directories to verify; check()
 * walks it from the top, then compares the held directory with what the path names now, and
 * create_below() goes on only if that passes.
 */
#include "tools/backup/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/descriptor_budget.h"
#include "tools/backup/own_folders.h"
#include "tools/backup/path_key.h"
#include "tools/backup/private_dirs.h"

namespace tessaron::tools::backup {

SessionStore::SessionStore(std::filesystem::path top, std::filesystem::path session_dir)
    : held_(base::open_at(AT_FDCWD, session_dir.c_str(),
                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
  const std::filesystem::path below =
      top.empty() ? std::filesystem::path() : session_dir.lexically_relative(top);
  // Here top does not contain the session, which is then checked alone. Otherwise, top /a and
  // session /a/w/s give the chain /a, /a/w, /a/w/s.
  if (below.empty() || *below.begin() == "..") {
    chain_.push_back(std::move(session_dir));
    return;
  }
  chain_.push_back(std::move(top));
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    chain_.push_back(chain_.back() / part);
  }
}

base::Result<void, BackupError> SessionStore::check() const {
  for (const std::filesystem::path& dir : chain_) {
    if (auto checked = check_private_dir(dir); !checked) {
      BackupError error = std::move(checked).error();
      if (error.kind == BackupErrorKind::kOs) error.text = path_text(dir) + ": " + error.text;
      return base::Err(std::move(error));
    }
  }
  struct stat held;
  struct stat now;
  // A failed open in the constructor is reported here too.
  if (!held_.valid() || ::fstat(held_.get(), &held) != 0 ||
      ::lstat(chain_.back().c_str(), &now) != 0 || file_id(held) != file_id(now)) {
    return base::Err(BackupError::other("unsafe checkpoint directory " + path_text(chain_.back()) +
                                        ": it is no longer this session's directory"));
  }
  return {};
}

base::Result<void, BackupError> SessionStore::create_below(const std::filesystem::path& dir,
                                                           base::FileOps& ops) const {
  if (auto checked = check(); !checked) return checked;
  return create_checked_private_dirs(chain_.back(), dir, ops);
}

}  // namespace tessaron::tools::backup
