#include <exception>

#include "tools/backup/backup_manager.h"
#include "tools/backup/private_dirs.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

std::optional<WorkspaceSnapshot> BackupManager::snapshot_workspace(WalkObserver* observer) {
  try {
    std::optional<std::string> turn = current_turn();
    if (!turn || !root_.check_present()) return std::nullopt;
    WorkspaceSnapshot snapshot;
    snapshot.staging_dir = turn_dir(*turn) / "originals";
    if (!create_private_dirs(snapshot.staging_dir)) return std::nullopt;
    snapshot.turn_id = std::move(*turn);
    snapshot.lease = StagingLease(ledger_, snapshot.turn_id);
    scan_and_stage_workspace(root_, own_folders_.ids(), *ledger_, snapshot, observer);
    return snapshot;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<void, BackupError> BackupManager::commit_snapshot(WorkspaceSnapshot snapshot,
                                                         WalkObserver* observer) {
  try {
    const WorkspaceDiff diff =
        diff_workspace(root_, own_folders_.ids(), snapshot.files, snapshot.left_out, observer);
    std::unordered_set<std::string> keep;
    if (!diff.empty()) {
      std::vector<PathKey> keys;
      std::vector<Change> changes;
      auto add = [&](const PathKey& key, ChangeOp op) {
        keys.push_back(key);
        Change change{op, key.path().native(), std::nullopt};
        if (op == ChangeOp::kModify) {
          const std::string name = key.copy_name();
          change.backup = "originals/" + name;
          keep.insert(name);
        }
        changes.push_back(std::move(change));
      };
      // A deleted file is put back by copying its saved content, so it is
      // recorded as modified.
      for (const PathKey& key : diff.modified) add(key, ChangeOp::kModify);
      for (const PathKey& key : diff.deleted) add(key, ChangeOp::kModify);
      for (const PathKey& key : diff.created) add(key, ChangeOp::kCreate);

      // The keys are distinct (the diff names each key once), so the claim
      // keeps them in the order of `changes`.
      SaveLedger::Claim claim = ledger_->claim_all(snapshot.turn_id, keys);
      std::vector<Change> fresh;
      for (std::size_t i = 0; i < claim.keys().size(); ++i) {
        // The turn already holds the earlier state of a path it recorded.
        if (!claim.already_saved(i)) fresh.push_back(std::move(changes[i]));
      }
      if (!fresh.empty()) {
        if (auto recorded = record(snapshot.turn_id, fresh); !recorded) {
          return Err(std::move(recorded).error());
        }
      }
      claim.mark_saved();
    }

    // Copies that a record, another live snapshot or a save in progress
    // needs are not handed out here.
    const std::vector<PathKey> unneeded = snapshot.lease.release_and_take_unneeded();
    std::unordered_set<std::string> names;
    for (const PathKey& key : unneeded) names.insert(key.copy_name());
    if (diff.empty()) {
      cleanup_staged_by_names(snapshot.staging_dir, names);
    } else {
      cleanup_snapshot_staged(snapshot.staging_dir, names, keep);
    }
    snapshot.lease.finish_removal(unneeded);
    return {};
  } catch (const std::exception&) {
    return Err(BackupError::other("background task failed"));
  }
}

}  // namespace tessaron::tools::backup
