#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "base/beneath.h"
#include "base/path_resolution.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/workspace_root.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// The existing file's canonical path; for a missing file, where creating it
// would put it, so that a "create" names the real place and not a link on
// the way to it. A path that cannot be resolved (a link loop) stays as
// given; the metadata read then says why.
std::filesystem::path resolve_target(const std::filesystem::path& path) {
  std::filesystem::path canonical = canonicalize_or_normalize(path);
  if (canonical != path) return canonical;
  auto physical = base::resolve_physical(path.native());
  return physical ? std::filesystem::path(std::move(*physical)) : path;
}

}  // namespace

Result<void, BackupError> BackupManager::save_before_write(const std::filesystem::path& path) {
  std::optional<std::string> turn;
  try {
    const std::filesystem::path target = resolve_target(path);
    turn = current_turn();
    if (!turn) {
      return Err(BackupError::invalid_input("no active turn \u2014 call begin_turn() first"));
    }
    auto saved = save_in_turn(target, *turn);
    if (!saved) return Err(mark_incomplete(*turn, std::move(saved).error()));
    return {};
  } catch (const std::exception&) {
    BackupError failed = BackupError::other("background task failed");
    if (turn) failed = mark_incomplete(*turn, std::move(failed));
    return Err(std::move(failed));
  }
}

Result<void, BackupError> BackupManager::save_in_turn(const std::filesystem::path& target,
                                                      const std::string& turn) {
  const std::optional<std::string> relative = root_.relative(target);
  if (!relative) {
    return Err(BackupError::invalid_input(path_text(target) + " is outside the workspace " +
                                          path_text(workspace())));
  }
  // Nothing is recorded into a turn while a rollback removes it.
  std::shared_lock records(records_mutex_);
  if (auto current = root_.check_current(); !current) return Err(std::move(current).error());
  PathKey key(target);
  // The claim makes this the only save of the path in the turn until it
  // ends; a concurrent save of it waits here and then finds it saved.
  SaveLedger::Claim claim = ledger_->claim(turn, key);
  if (claim.already_saved()) return {};

  const std::filesystem::path dir = turn_dir(turn);
  const std::filesystem::path originals = dir / "originals";
  if (auto created = store_.create_below(originals, ops_); !created) {
    return Err(std::move(created).error());
  }

  Change change{ChangeOp::kModify, target.native(), std::nullopt};
  ManifestAppend append;
  const std::string copy_name = key.copy_name();
  if (claim.copy_held()) {
    // A running snapshot already copied this file's state from earlier in
    // the turn; that copy is the one to go back to.
    change.backup = "originals/" + copy_name;
    append.directories = root_.directories_on_the_way(*relative);
  } else if (auto parent = base::open_parent_beneath(root_.fd(), *relative); !parent) {
    if (!is_absent_beneath(parent.error())) {
      return Err(beneath_error(root_.canonical(), parent.error()));
    }
    change.op = ChangeOp::kCreate;
  } else {
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) {
        return Err(BackupError::invalid_input(path_text(target) + " is not a regular file"));
      }
      auto copied =
          copy_checked_file(parent->dir.get(), parent->name, st, originals / copy_name, ops_);
      if (!copied) return Err(std::move(copied).error());
      change.backup = "originals/" + copy_name;
      append.directories = root_.directories_on_the_way(*relative);
    } else if (is_absent_errno(errno)) {
      change.op = ChangeOp::kCreate;
    } else {
      // Cannot tell whether the file exists; "create" could make a
      // rollback delete it.
      return Err(BackupError::from_errno(errno));
    }
  }
  append.changes.push_back(std::move(change));
  if (auto recorded = record(turn, append); !recorded) return Err(std::move(recorded).error());
  claim.mark_saved();
  return {};
}

}  // namespace tessaron::tools::backup
