#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/beneath.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_log.h"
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

// The workspace as a rollback reaches it: the session's directory, and each
// recorded path's directory reached from there without following a link
// and without entering one of the runtime's own folders.
class WorkspaceAccess {
 public:
  WorkspaceAccess(const WorkspaceRoot& root, FileIdSet own) : root_(root), own_(std::move(own)) {}

  // Why reaching a path's directory failed: `error` says it, and the flags
  // tell the cases that are no failure for a removal, or no failure at all.
  struct Failure {
    BackupError error;
    bool absent = false;      // a directory on the way is missing or no longer one
    bool unreadable = false;  // one on the way cannot be searched or read
    bool own = false;         // one on the way is one of the runtime's own folders
  };

  // Opens the directory that holds `path`'s last component, creating
  // missing directories on the way when `create` is set.
  Result<base::BeneathEntry, Failure> parent_of(const std::filesystem::path& path, bool create) {
    const std::optional<std::string> relative = root_.relative(path);
    if (!relative) {
      return Err(Failure{BackupError::invalid_input(path_text(path) + " is outside the workspace " +
                                                    path_text(root_.workspace()))});
    }
    auto components = base::beneath_components(*relative);
    if (!components) return Err(Failure{beneath_error(root_.canonical(), components.error())});
    std::string name = std::move(components->back());
    components->pop_back();
    base::UniqueFd dir(::openat(root_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Err(Failure{BackupError::from_errno(errno)});
    // One step at a time, so that each directory is judged before anything
    // is made or looked up inside it.
    std::string walked;
    for (std::size_t i = 0; i < components->size(); ++i) {
      if (i > 0) walked.push_back('/');
      walked.append((*components)[i]);
      auto next = base::open_directory_beneath(dir.get(), std::span(&(*components)[i], 1),
                                               create ? std::optional<mode_t>(0777) : std::nullopt);
      if (!next) {
        base::BeneathError why = next.error();
        why.at = walked;
        Failure failure{beneath_error(root_.canonical(), why)};
        failure.absent = is_absent_beneath(why);
        failure.unreadable = why.kind == base::BeneathError::Kind::kSystem;
        return Err(std::move(failure));
      }
      struct stat st;
      if (::fstat(next->get(), &st) != 0) return Err(Failure{BackupError::from_errno(errno)});
      if (own_.contains(file_id(st))) {
        Failure failure{
            BackupError::invalid_input(path_text(path) + " lies inside the runtime's own folders")};
        failure.own = true;
        return Err(std::move(failure));
      }
      dir = std::move(*next);
    }
    return base::BeneathEntry{std::move(dir), std::move(name)};
  }

 private:
  const WorkspaceRoot& root_;
  const FileIdSet own_;
};

// Steps one file back to its state before the change. `swept` holds the
// directories already cleared of temporary files of killed restores.
Result<void, BackupError> undo_change(const std::filesystem::path& turn_dir, const Change& change,
                                      WorkspaceAccess& workspace, RestoreResult& result,
                                      FileIdSet& swept) {
  const std::filesystem::path target(change.path);
  // The runtime's own files are never the workspace's to undo.
  auto passed_over = [&] {
    base::log::warn(kLogTarget, "backup: rollback passed over a path in the runtime's own folders",
                    {{"path", path_text(target)}});
  };
  if (change.op == ChangeOp::kCreate) {
    auto parent = workspace.parent_of(target, /*create=*/false);
    if (!parent) {
      const WorkspaceAccess::Failure& failure = parent.error();
      if (failure.own) {
        passed_over();
        return {};
      }
      // Gone with its directory, or out of reach: either way nothing to
      // remove here that a later retry would not find the same way.
      if (failure.absent || failure.unreadable) return {};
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
  if (!parent) {
    if (parent.error().own) {
      passed_over();
      return {};
    }
    return Err(std::move(parent.error().error));
  }
  // A restore of this file killed before its end may have left its
  // temporary file beside it; this one clears the directory once.
  struct stat dir_st;
  if (::fstat(parent->dir.get(), &dir_st) == 0 && swept.insert(file_id(dir_st)).second) {
    remove_stale_restore_files(parent->dir.get());
  }
  if (auto copied = replace_with_copy(copy, parent->dir.get(), parent->name); !copied) {
    return Err(std::move(copied).error());
  }
  result.restored.push_back(target);
  return {};
}

// A recorded turn and its manifest.
struct RecordedTurn {
  std::string id;
  Manifest manifest;
};

// Where a turn stands in the order turns were begun. Manifests written
// before the order was kept come first, among themselves by id bytes.
struct TurnPlace {
  bool ordered = false;
  std::uint64_t order = 0;
  std::string id;
  friend auto operator<=>(const TurnPlace&, const TurnPlace&) = default;
};

TurnPlace place_of(const RecordedTurn& turn) {
  return TurnPlace{turn.manifest.begun_order.has_value(), turn.manifest.begun_order.value_or(0),
                   turn.id};
}

}  // namespace

Result<RestoreResult, BackupError> BackupManager::restore_to_turn(std::string_view target) {
  try {
    auto listed = list_turns();
    if (!listed) return Err(std::move(listed).error());
    // Every manifest is read before anything changes: each gives its turn's
    // place, and one that cannot be read stops the rollback here.
    std::vector<RecordedTurn> turns;
    for (std::string& id : *listed) {
      auto manifest = read_manifest(turn_dir(id));
      if (!manifest) return Err(std::move(manifest).error());
      turns.push_back(RecordedTurn{std::move(id), std::move(*manifest)});
    }
    std::optional<TurnPlace> target_place;
    for (const RecordedTurn& turn : turns) {
      if (turn.id == target) target_place = place_of(turn);
    }
    if (!target_place) {
      // Begun in this session without recording anything.
      const std::optional<std::uint64_t> order = begun_order(std::string(target));
      if (!order) return Err(BackupError::not_found("turn " + std::string(target) + " not found"));
      target_place = TurnPlace{true, *order, std::string(target)};
    }
    std::vector<const RecordedTurn*> undo;
    for (const RecordedTurn& turn : turns) {
      if (place_of(turn) > *target_place) undo.push_back(&turn);
    }
    RestoreResult result;
    if (undo.empty()) return result;
    if (auto present = root_.check_present(); !present) return Err(std::move(present).error());
    // Newest first.
    std::sort(undo.begin(), undo.end(), [](const RecordedTurn* a, const RecordedTurn* b) {
      return place_of(*b) < place_of(*a);
    });

    WorkspaceAccess workspace(root_, own_folders_.ids());
    FileIdSet swept;
    for (const RecordedTurn* turn : undo) {
      const std::filesystem::path dir = turn_dir(turn->id);
      const std::vector<Change>& changes = turn->manifest.changes;
      for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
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
      ledger_->forget_turn(turn->id);
      result.rolled_back_turns.push_back(turn->id);
    }
    std::sort(result.rolled_back_turns.begin(), result.rolled_back_turns.end());
    return result;
  } catch (const std::exception&) {
    return Err(BackupError::other("background task failed"));
  }
}

}  // namespace tessaron::tools::backup
