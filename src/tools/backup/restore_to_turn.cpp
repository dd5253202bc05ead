#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>

#include "tools/backup/backup_manager.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/manifest_file.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// True when `path` exists (links followed), false when it does not (ENOENT,
// ENOTDIR); any other failure cannot tell and is an error.
Result<bool, BackupError> exists(const std::filesystem::path& path, bool follow_links) {
  struct stat st;
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return true;
  if (is_absent_errno(errno)) return false;
  return Err(BackupError::from_errno(errno));
}

Result<void, BackupError> create_parent_dirs(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err(BackupError::from_errno(ec.value()));
  return {};
}

// Steps one file back to its state before the change. `swept` holds the
// directories already cleared of temporary files of killed restores.
Result<void, BackupError> undo_change(const std::filesystem::path& dir, const Change& change,
                                      RestoreResult& result,
                                      std::set<std::filesystem::path>& swept) {
  const std::filesystem::path target(change.path);
  if (change.op == ChangeOp::kCreate) {
    auto present = exists(target, true);
    if (!present) return Err(std::move(present).error());
    if (!*present) return {};  // deleted since; nothing to do
    if (::unlink(target.c_str()) != 0) return Err(BackupError::from_errno(errno));
    result.removed.push_back(target);
    return {};
  }
  if (!change.backup) return {};
  const std::filesystem::path copy = dir / *change.backup;
  auto present = exists(copy, true);
  if (!present) return Err(std::move(present).error());
  if (!*present) return {};
  // The file may have gone with its whole directory.
  if (auto made = create_parent_dirs(target); !made) return Err(std::move(made).error());
  // A restore of this file killed before its end may have left its
  // temporary file beside it; this one clears the directory once.
  if (swept.insert(target.parent_path()).second) remove_stale_restore_files(target.parent_path());
  if (auto copied = replace_with_copy(copy, target); !copied) return Err(std::move(copied).error());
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
    std::set<std::filesystem::path> swept;
    for (auto turn = undo.rbegin(); turn != undo.rend(); ++turn) {
      const std::filesystem::path dir = turn_dir(*turn);
      auto manifest = read_manifest(dir);
      if (!manifest) return Err(std::move(manifest).error());
      for (auto change = manifest->changes.rbegin(); change != manifest->changes.rend(); ++change) {
        if (auto undone = undo_change(dir, *change, result, swept); !undone) {
          return Err(std::move(undone).error());
        }
      }
      auto present = exists(dir, true);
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
