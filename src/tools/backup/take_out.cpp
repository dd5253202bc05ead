#include "tools/backup/take_out.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

void passed_over(const std::filesystem::path& target) {
  base::log::warn(kLogTarget, "backup: rollback passed over a path in the runtime's own folders",
                  {{"path", path_text(target)}});
}

Result<void, BackupError> TakeOut::entry(int dir, const std::string& name,
                                         const std::string& relative, const struct stat& st) {
  const std::filesystem::path shown = workspace_.shown(relative);
  if (workspace_.is_own(st)) {
    passed_over(shown);
    return {};
  }
  if (S_ISDIR(st.st_mode)) return folder(dir, name, relative);
  judged(shown);
  auto settled = aside_.take(dir, name, relative, path_text(shown), copies(shown, nullptr));
  if (!settled) return Err(std::move(settled).error());
  note(shown, *settled);
  return {};
}

std::vector<std::string> TakeOut::copies(const std::filesystem::path& shown,
                                         const std::string* also) const {
  std::vector<std::string> out;
  if (const auto found = held_.find(shown.native()); found != held_.end()) out = found->second;
  if (also != nullptr) out.push_back(*also);
  return out;
}

void TakeOut::note(const std::filesystem::path& shown, const Settled& settled) {
  switch (settled.outcome) {
    case Settled::Outcome::kGone:
      break;
    case Settled::Outcome::kRemoved:
      result_.removed.push_back(shown);
      break;
    case Settled::Outcome::kMovedAside:
      result_.moved_aside.push_back(MovedAside{shown, settled.to});
      break;
  }
}

void TakeOut::note_replaced(const struct stat& st, const std::filesystem::path& target) {
  const auto found = put_back_.find(file_id(st));
  if (found == put_back_.end() || found->second == target) return;
  result_.notices.push_back(path_text(found->second) + " and " + path_text(target) +
                            " name one file on this file system: " + path_text(target) +
                            " was put back over it");
}

Result<std::optional<HeldEntry>, BackupError> TakeOut::take_at_name(
    int dir, const std::string& name, const std::string& relative, const std::string& shown,
    const std::filesystem::path& target, bool note) {
  judged(target);
  auto held = aside_.hold(dir, name, relative, shown, /*link=*/false);
  if (!held) {
    if (held.error().os_error == ENOENT) return std::optional<HeldEntry>();
    return Err(std::move(held).error());
  }
  held->name_is_its_own = true;
  struct stat held_st;
  if (note && ::fstatat(held->dir->get(), held->name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) == 0) {
    note_replaced(held_st, target);
  }
  return std::optional<HeldEntry>(std::move(*held));
}

Result<void, BackupError> TakeOut::folder(int parent, const std::string& name,
                                          const std::string& relative) {
  const std::filesystem::path shown = workspace_.shown(relative);
  base::UniqueFd dir(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    return Err(errno_at(shown, errno));
  }
  std::vector<std::string> names;
  {
    base::UniqueFd listed(::dup(dir.get()));
    DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (listing == nullptr) return Err(errno_at(shown, errno));
    listed.release();
    while (const dirent* found = ::readdir(listing)) {
      const std::string_view entry_name = found->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(listing);
  }
  for (const std::string& below : names) {
    struct stat st;
    if (::fstatat(dir.get(), below.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Err(errno_at(shown / below, errno));
    }
    if (auto done = entry(dir.get(), below, relative + "/" + below, st); !done) return done;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Err(errno_at(shown, errno));
  }
  return {};
}

Result<void, BackupError> take_out_created(const Planned& planned, WorkspaceAccess& workspace,
                                           TakeOut& take_out) {
  const std::filesystem::path& target = planned.target;
  auto parent = workspace.parent_of(target, /*create=*/false);
  if (!parent) {
    const WorkspaceAccess::Failure& failure = parent.error();
    if (failure.own) {
      passed_over(target);
      return {};
    }
    // Gone with its directory, or out of reach: either way nothing to
    // take out here that a later retry would not find the same way.
    if (failure.absent || failure.unreadable) return {};
    return Err(std::move(parent.error().error));
  }
  const std::optional<std::string> relative = workspace.relative(target);
  if (!relative) return {};
  struct stat st;
  // The entry itself: a link (a loop too) is what was created or what
  // replaced it, and goes as such.
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // The name resolves to a file this rollback put back (under a name the
  // file system takes for the same): that file stays.
  if (take_out.was_put_back(st)) return {};
  if (S_ISDIR(st.st_mode)) workspace.forget_held();
  return take_out.entry(parent->dir.get(), parent->name, *relative, st);
}

Result<void, BackupError> clear_the_way(const std::map<std::string, Obstacle>& obstacles,
                                        WorkspaceAccess& workspace, TakeOut& take_out) {
  std::string covered;  // an obstacle taken out with everything below it
  for (const auto& [relative, obstacle] : obstacles) {
    if (!covered.empty() && relative.starts_with(covered + "/")) continue;
    const std::filesystem::path shown = workspace.shown(relative);
    workspace.forget_held();
    auto parent = workspace.parent_of(shown, /*create=*/false);
    if (!parent) {
      const WorkspaceAccess::Failure& failure = parent.error();
      if (failure.own) {
        passed_over(shown);
        continue;
      }
      if (failure.missing) continue;
      return Err(std::move(parent.error().error));
    }
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (is_absent_errno(errno)) continue;
      return Err(errno_at(shown, errno));
    }
    // What stands there now is what is judged: a file put back replaces
    // any entry but a folder, and a folder on the way is no obstacle.
    if (S_ISDIR(st.st_mode) != obstacle.folder) continue;
    if (auto done = take_out.entry(parent->dir.get(), parent->name, relative, st); !done) {
      return done;
    }
    covered = relative;
  }
  workspace.forget_held();
  return {};
}

}  // namespace tessaron::tools::backup
