#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/beneath.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/workspace_root.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// True when `path` exists (links followed), false when it does not (ENOENT,
// ENOTDIR); any other failure cannot tell and is an error.
Result<bool, BackupError> stat_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (is_absent_errno(errno)) return false;
  return Err(BackupError::from_errno(errno));
}

// The workspace as a rollback reaches it: its directory, opened on first
// use, and each recorded path's directory reached from there without
// following a link.
class WorkspaceAccess {
 public:
  explicit WorkspaceAccess(const std::filesystem::path& workspace)
      : workspace_(workspace), root_(workspace) {}

  // Why reaching a path's directory failed: `error` says it, and `missing`
  // and `unreadable` tell the cases that are no failure for a removal.
  struct Failure {
    BackupError error;
    bool missing = false;     // a directory on the way does not exist
    bool unreadable = false;  // a directory on the way cannot be searched or read
  };

  // Opens the directory that holds `path`'s last component, creating
  // missing directories on the way when `create` is set.
  Result<base::BeneathEntry, Failure> parent_of(const std::filesystem::path& path, bool create) {
    if (!root_.canonical()) {
      // No workspace: nothing below it to remove, nowhere to restore to.
      return Err(Failure{std::move(root_.open()).error(), root_.resolve_error() == ENOENT});
    }
    const std::optional<std::string> relative = root_.relative(path);
    if (!relative) {
      return Err(Failure{BackupError::invalid_input(path_text(path) + " is outside the workspace " +
                                                    path_text(workspace_))});
    }
    if (!root_fd_.valid()) {
      auto opened = root_.open();
      if (!opened) return Err(Failure{std::move(opened).error()});
      root_fd_ = std::move(*opened);
    }
    auto entry = base::open_parent_beneath(root_fd_.get(), *relative,
                                           create ? std::optional<mode_t>(0777) : std::nullopt);
    if (entry) return std::move(*entry);
    const base::BeneathError& why = entry.error();
    Failure failure{beneath_error(*root_.canonical(), why)};
    failure.missing = why.kind == base::BeneathError::Kind::kMissing;
    failure.unreadable = why.kind == base::BeneathError::Kind::kSystem;
    return Err(std::move(failure));
  }

 private:
  const std::filesystem::path& workspace_;
  const WorkspaceRoot root_;
  base::UniqueFd root_fd_;
};

// Steps one file back to its state before the change. `swept` holds the
// directories (device, inode) already cleared of temporary files of killed
// restores.
Result<void, BackupError> undo_change(const std::filesystem::path& turn_dir, const Change& change,
                                      WorkspaceAccess& workspace, RestoreResult& result,
                                      std::set<std::pair<dev_t, ino_t>>& swept) {
  const std::filesystem::path target(change.path);
  if (change.op == ChangeOp::kCreate) {
    auto parent = workspace.parent_of(target, /*create=*/false);
    if (!parent) {
      // Gone with its directory, or out of reach: either way nothing to
      // remove here that a later retry would not find the same way.
      if (parent.error().missing || parent.error().unreadable) return {};
      return Err(std::move(parent.error().error));
    }
    const int dir = parent->dir.get();
    const char* name = parent->name.c_str();
    struct stat st;
    // The entry itself: a link (a loop too) is what was created or what
    // replaced it, and goes as such.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (::unlinkat(dir, name, 0) != 0) {
      if (errno == ENOENT) return {};
      return Err(BackupError::from_errno(errno));
    }
    result.removed.push_back(target);
    return {};
  }
  if (!change.backup) return {};
  const std::filesystem::path copy = turn_dir / *change.backup;
  auto present = stat_exists(copy);
  if (!present) return Err(std::move(present).error());
  if (!*present) return {};
  // The file may have gone with its whole directory.
  auto parent = workspace.parent_of(target, /*create=*/true);
  if (!parent) return Err(std::move(parent.error().error));
  // A restore of this file killed before its end may have left its
  // temporary file beside it; this one clears the directory once.
  struct stat dir_st;
  if (::fstat(parent->dir.get(), &dir_st) == 0 &&
      swept.insert({dir_st.st_dev, dir_st.st_ino}).second) {
    remove_stale_restore_files(parent->dir.get());
  }
  if (auto copied = replace_with_copy(copy, parent->dir.get(), parent->name); !copied) {
    return Err(std::move(copied).error());
  }
  result.restored.push_back(target);
  return {};
}

}  // namespace

Result<RestoreResult, BackupError> BackupManager::restore_to_turn(std::string_view target) {
  try {
    auto listed = list_turns();
    if (!listed) return Err(std::move(listed).error());
    std::vector<std::string> turns = std::move(*listed);
    std::sort(turns.begin(), turns.end());
    const auto found = std::find(turns.begin(), turns.end(), target);
    if (found == turns.end()) {
      return Err(BackupError::not_found("turn " + std::string(target) + " not found"));
    }
    const std::vector<std::string> undo(found + 1, turns.end());

    RestoreResult result;
    WorkspaceAccess workspace(workspace_);
    std::set<std::pair<dev_t, ino_t>> swept;
    for (auto turn = undo.rbegin(); turn != undo.rend(); ++turn) {
      const std::filesystem::path dir = turn_dir(*turn);
      auto manifest = read_manifest(dir);
      if (!manifest) return Err(std::move(manifest).error());
      for (auto change = manifest->changes.rbegin(); change != manifest->changes.rend(); ++change) {
        if (auto undone = undo_change(dir, *change, workspace, result, swept); !undone) {
          return Err(std::move(undone).error());
        }
      }
      auto present = stat_exists(dir);
      if (!present) return Err(std::move(present).error());
      if (*present) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec) return Err(BackupError::from_errno(ec.value()));
      }
      // Forgotten as soon as its records are gone, so that a later save in
      // this turn records again even if a rollback stops at a later error.
      ledger_->forget_turn(*turn);
    }
    result.rolled_back_turns = undo;
    return result;
  } catch (const std::exception&) {
    return Err(BackupError::other("background task failed"));
  }
}

}  // namespace tessaron::tools::backup
