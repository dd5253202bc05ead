/*
 * Brackets a run with a workspace snapshot in the constructor and its commit in finish. A failure
 * in either step is logged at once but kept in failed_turn_ and failure_, since only finish has a
 * result to add the note to.
 */
#include "tools/backup/run_checkpoint.h"

#include <utility>

#include "base/log.h"

namespace tessaron::tools::backup {

std::string unrecorded_run_note(std::string_view turn_id, std::string_view error) {
  return "checkpoint: turn " + std::string(turn_id) + " is not fully recorded (" +
         std::string(error) + "); a rollback cannot undo all of this run's changes";
}

RunCheckpoint::RunCheckpoint(std::shared_ptr<BackupManager> manager, std::string tool,
                             std::string_view log_target, bool log_skip)
    : manager_(std::move(manager)), tool_(std::move(tool)), log_target_(log_target) {
  // Both optionals stay empty here, so finish never touches the null manager.
  if (manager_ == nullptr) return;
  const std::optional<std::string> turn = manager_->current_turn();
  auto snapshot = manager_->snapshot_workspace();
  if (!snapshot) {
    // Set even with no current turn, because finish adds the note only when this holds a value.
    failed_turn_ = turn.value_or("");
    failure_ = snapshot.error().text;
    base::log::warn(log_target_, tool_ + " backup: snapshot_workspace failed: " + failure_);
    return;
  }
  snapshot_ = std::move(*snapshot);
  if (!snapshot_ && log_skip) {
    base::log::debug(log_target_, tool_ + " backup: snapshot_workspace returned None, skipping");
  }
}

void RunCheckpoint::finish(ToolResult& result) {
  if (snapshot_) {
    // Copied out first, as the commit below takes the snapshot by move.
    const std::string turn = snapshot_->turn_id;
    auto committed = manager_->commit_snapshot(std::move(*snapshot_));
    // A moved-from optional still holds a value; the reset empties it.
    snapshot_.reset();
    if (!committed) {
      failed_turn_ = turn;
      failure_ = committed.error().text;
      base::log::warn(log_target_, tool_ + " backup: commit_snapshot failed: " + failure_);
    }
  }
  if (failed_turn_) {
    result.content.push_back(ToolContent::text(unrecorded_run_note(*failed_turn_, failure_)));
    failed_turn_.reset();
  }
}

}  // namespace tessaron::tools::backup
