#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/beneath.h"
#include "tools/backup/backup_manager.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// The directories the snapshot walked on the way to `key`, from the top.
void add_directories_on_the_way(const WorkspaceRoot& root, const WorkspaceSnapshot& snapshot,
                                const PathKey& key, std::vector<DirectoryRecord>& out) {
  const std::optional<std::string> relative = root.relative(key.path());
  if (!relative) return;
  for (std::size_t slash = relative->find('/'); slash != std::string::npos;
       slash = relative->find('/', slash + 1)) {
    const auto found = snapshot.directories.find(relative->substr(0, slash));
    if (found != snapshot.directories.end()) out.push_back(found->second);
  }
}

}  // namespace

Result<std::optional<WorkspaceSnapshot>, BackupError> BackupManager::snapshot_workspace(
    WalkObserver* observer) {
  std::optional<std::string> turn = current_turn();
  if (!turn) return std::optional<WorkspaceSnapshot>();
  try {
    // Nothing is recorded into a turn while a rollback removes it.
    std::shared_lock records(records_mutex_);
    if (auto current = root_.check_current(); !current) {
      return Err(mark_incomplete(*turn, std::move(current).error()));
    }
    WorkspaceSnapshot snapshot;
    snapshot.staging_dir = turn_dir(*turn) / "originals";
    if (auto created = store_.create_below(snapshot.staging_dir, ops_); !created) {
      return Err(mark_incomplete(*turn, std::move(created).error()));
    }
    snapshot.turn_id = *turn;
    snapshot.rollbacks_seen = rollbacks_;
    snapshot.lease = StagingLease(ledger_, snapshot.turn_id);
    const HeldIds own = own_folders_.ids();
    auto scanned = scan_and_stage_workspace(root_, own.ids, *ledger_, snapshot, observer, ops_);
    if (!scanned) return Err(mark_incomplete(*turn, std::move(scanned).error()));
    return std::optional<WorkspaceSnapshot>(std::move(snapshot));
  } catch (const std::exception&) {
    return Err(mark_incomplete(*turn, BackupError::other("background task failed")));
  }
}

Result<void, BackupError> BackupManager::commit_snapshot(WorkspaceSnapshot snapshot,
                                                         WalkObserver* observer) {
  try {
    auto committed = commit(snapshot, observer);
    if (!committed) return Err(mark_incomplete(snapshot.turn_id, std::move(committed).error()));
    return {};
  } catch (const std::exception&) {
    return Err(mark_incomplete(snapshot.turn_id, BackupError::other("background task failed")));
  }
}

Result<void, BackupError> BackupManager::commit(WorkspaceSnapshot& snapshot,
                                                WalkObserver* observer) {
  std::shared_lock records(records_mutex_);
  // Nothing is written, nor removed, through a store swapped meanwhile.
  if (auto safe = store_.check(); !safe) return Err(std::move(safe).error());
  // Copies that a record, another live snapshot or a save in progress
  // needs are not handed out here; of the rest, those in `keep` stay.
  auto drop_copies = [&](const std::unordered_set<std::string>& keep) {
    const std::vector<PathKey> unneeded = snapshot.lease.release_and_take_unneeded();
    std::unordered_set<std::string> names;
    for (const PathKey& key : unneeded) names.insert(key.copy_name());
    cleanup_snapshot_staged(snapshot.staging_dir, names, keep);
    snapshot.lease.finish_removal(unneeded);
  };
  // A rollback that undid something since the snapshot may have put back
  // content older than the snapshot's copies: recorded, they would bring
  // back what it undid. What the run changed stays unrecorded instead.
  if (snapshot.rollbacks_seen != rollbacks_) {
    drop_copies({});
    return Err(BackupError::other(
        "a rollback ran while the run went on; what the run changed is not recorded"));
  }
  // The run may have removed the workspace or put another directory at its
  // path. What the held directory shows is still compared: the copies of
  // what it lost are the state to go back to. But files new in it are not
  // at the path any more, and whatever the path names now was never
  // snapshotted, so the turn cannot undo all of the run.
  auto current = root_.check_current();
  const HeldIds own = own_folders_.ids();
  auto diffed = diff_workspace(root_, own.ids, snapshot.files, snapshot.left_out, snapshot.uncopied,
                               snapshot.unlisted, observer);
  if (!diffed) return Err(std::move(diffed).error());
  WorkspaceDiff& diff = *diffed;
  if (!current) diff.created.clear();
  std::unordered_set<std::string> keep;
  if (!diff.empty()) {
    // The copies this commit points at went with the turn's directory.
    struct stat st;
    if (::stat(snapshot.staging_dir.c_str(), &st) != 0 && is_absent_errno(errno)) {
      return Err(BackupError::not_found("turn " + snapshot.turn_id +
                                        " was rolled back while the run went on"));
    }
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
    ManifestAppend fresh;
    for (std::size_t i = 0; i < claim.keys().size(); ++i) {
      // The turn already holds the earlier state of a path it recorded.
      if (claim.already_saved(i)) continue;
      if (changes[i].op == ChangeOp::kModify) {
        add_directories_on_the_way(root_, snapshot, claim.keys()[i], fresh.directories);
      }
      fresh.changes.push_back(std::move(changes[i]));
    }
    if (!fresh.changes.empty()) {
      if (auto recorded = record(snapshot.turn_id, fresh); !recorded) {
        return Err(std::move(recorded).error());
      }
    }
    claim.mark_saved();
  }

  drop_copies(keep);

  if (!current) return Err(std::move(current).error());
  if (!diff.unrecorded.empty()) {
    const PathKey& first = diff.unrecorded.front();
    return Err(BackupError::other(path_text(first.path()) +
                                  " changed, but its earlier state could not be saved: " +
                                  snapshot.uncopied.at(first).error));
  }
  // A walk that could not look in a folder knows nothing of what the run
  // did there, whatever it finds below it later.
  const bool before = !snapshot.unlisted.empty();
  if (before || !diff.unlisted.empty()) {
    const UnlistedFolder& folder = before ? snapshot.unlisted.front() : diff.unlisted.front();
    return Err(BackupError::other(
        path_text(canonical_walk_path(root_.canonical(), folder.relative)) + ": " +
        BackupError::from_errno(folder.error).text + (before ? " before" : " after") +
        " the run; what the run changed below it is not recorded"));
  }
  return {};
}

}  // namespace tessaron::tools::backup
