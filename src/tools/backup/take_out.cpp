#include "tools/backup/take_out.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/descriptor_budget.h"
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

namespace {

// How many times a name that changed hands between judging and taking is
// judged again before the rollback stops.
constexpr int kJudgings = 8;

}  // namespace

Result<void, BackupError> TakeOut::entry(int dir, const std::string& name,
                                         const std::string& relative, const Wanted& wanted) {
  const std::filesystem::path shown = workspace_.shown(relative);
  for (int attempt = 0; attempt < kJudgings; ++attempt) {
    auto judged_entry = judge_entry(dir, name, aside_.ops());
    if (!judged_entry) {
      if (is_absent_errno(judged_entry.error())) return {};
      return Err(errno_at(shown, judged_entry.error()));
    }
    const struct stat& st = judged_entry->st;
    if (workspace_.is_own(st)) {
      passed_over(shown);
      return {};
    }
    if (wanted && !wanted(st)) return {};
    if (S_ISDIR(st.st_mode)) return folder(*judged_entry, dir, name, relative);
    judged(shown);
    auto held = aside_.hold(dir, name, relative, path_text(shown), /*link=*/false, &*judged_entry);
    if (!held) {
      if (held.error().os_error == ENOENT) continue;  // gone, or not what was judged
      return Err(std::move(held).error());
    }
    held->name_is_its_own = true;
    const bool as_judged = !held->not_judged;
    auto settled = aside_.settle(std::move(*held), copies(shown, nullptr));
    if (!settled) return Err(std::move(settled).error());
    note(shown, *settled);
    if (as_judged) return {};
  }
  return Err(BackupError::invalid_input(path_text(shown) +
                                        " changed while it was being taken out of the way"));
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

void TakeOut::note(const std::filesystem::path& shown, Settled&& settled) {
  if (settled.outcome != Settled::Outcome::kMovedAside) return note(shown, std::as_const(settled));
  result_.moved_aside.push_back(MovedAside{shown, std::move(settled.to)});
}

void TakeOut::note_replaced_version(const std::filesystem::path& target, Settled settled,
                                    const std::string& put_back) {
  if (settled.outcome == Settled::Outcome::kRemoved && settled.equal_to == put_back) return;
  note(target, std::move(settled));
}

void TakeOut::note_replaced(const struct stat& st, const std::filesystem::path& target) {
  const auto found = put_back_.find(file_id(st));
  if (found == put_back_.end() || *found->second == target) return;
  result_.notices.push_back(path_text(*found->second) + " and " + path_text(target) +
                            " name one file on this file system: " + path_text(target) +
                            " was put back over it");
}

Result<std::optional<HeldEntry>, BackupError> TakeOut::take_at_name(
    int dir, const std::string& name, const std::string& relative, const std::string& shown,
    const std::filesystem::path& target, bool note, std::optional<struct stat>* found) {
  auto judged_entry = judge_entry(dir, name, aside_.ops());
  if (!judged_entry) {
    if (judged_entry.error() == ENOENT) return std::optional<HeldEntry>();
    return Err(errno_at(target, judged_entry.error()));
  }
  if (found != nullptr) *found = judged_entry->st;
  // A folder is never taken out of a file's way: the caller judges it.
  if (S_ISDIR(judged_entry->st.st_mode)) return std::optional<HeldEntry>();
  judged(target);
  auto held = aside_.hold(dir, name, relative, shown, /*link=*/false, &*judged_entry);
  if (!held) {
    if (held.error().os_error == ENOENT) return std::optional<HeldEntry>();
    return Err(std::move(held).error());
  }
  held->name_is_its_own = true;
  struct stat held_st;
  if (note && held->taken_as) {
    note_replaced(*held->taken_as, target);
  } else if (note && aside_.ops().fstatat(held->dir->get(), held->name.c_str(), &held_st,
                                          AT_SYMLINK_NOFOLLOW) == 0) {
    note_replaced(held_st, target);
  }
  return std::optional<HeldEntry>(std::move(*held));
}

Result<void, BackupError> TakeOut::folder(const JudgedEntry& judged, int parent,
                                          const std::string& name, const std::string& relative) {
  const std::filesystem::path shown = workspace_.shown(relative);
  // The folder judged, wherever its name leads by now.
  base::UniqueFd dir(base::open_at(judged.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    return Err(errno_at(shown, errno));
  }
  std::vector<std::string> names;
  {
    base::UniqueFd listed(base::dup_descriptor(dir.get()));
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
    if (auto done = entry(dir.get(), below, relative + "/" + below); !done) return done;
  }
  // Removed only where the name still leads to the folder judged, and only
  // while it is empty: another folder there now is not this one.
  struct stat at;
  if (aside_.ops().fstatat(parent, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_absent_errno(errno)) return {};
    return Err(errno_at(shown, errno));
  }
  if (!is_judged(judged, at, aside_.ops())) return {};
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
  // One whose metadata cannot be read (its folder unsearchable) is passed
  // over without stopping the rest of the rollback.
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // The entry itself: a link (a loop too) is what was created or what
  // replaced it, and goes as such.
  return take_out.entry(parent->dir.get(), parent->name, *relative, [&](const struct stat& st) {
    // The name resolves to a file this rollback put back (under a name the
    // file system takes for the same): that file stays.
    if (take_out.was_put_back(st)) return false;
    if (S_ISDIR(st.st_mode)) workspace.forget_held();
    return true;
  });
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
    // What stands there now is what is judged: a file put back replaces
    // any entry but a folder, and a folder on the way is no obstacle.
    bool taken = false;
    auto wanted = [&](const struct stat& st) {
      taken = S_ISDIR(st.st_mode) == obstacle.folder;
      return taken;
    };
    if (auto done = take_out.entry(parent->dir.get(), parent->name, relative, wanted); !done) {
      return done;
    }
    if (taken) covered = relative;
  }
  workspace.forget_held();
  return {};
}

}  // namespace tessaron::tools::backup
