#pragma once

// The checkpoint of one process run (run_process, python_execute): a
// snapshot of the workspace before the run and its commit after it, and the
// note the host reads in the tool's result when the run's changes could not
// be recorded.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/backup/backup_manager.h"
#include "tools/tool_result.h"

namespace tessaron::tools::backup {

// The text block added to a run's result when its turn could not record
// the run: "checkpoint: turn <id> is not fully recorded (<error>); a
// rollback cannot undo all of this run's changes".
std::string unrecorded_run_note(std::string_view turn_id, std::string_view error);

// Not copyable; one per run, on the run's thread.
class RunCheckpoint {
 public:
  // Takes the snapshot when `manager` is set (the tool holds a checkpoint
  // session and a workspace). `tool` names the tool in the log lines
  // ("<tool> backup: ..."), which go to `log_target`. With no turn current
  // the run goes unrecorded; `log_skip` then logs the debug event "<tool>
  // backup: snapshot_workspace returned None, skipping".
  RunCheckpoint(std::shared_ptr<BackupManager> manager, std::string tool,
                std::string_view log_target, bool log_skip);
  RunCheckpoint(const RunCheckpoint&) = delete;
  RunCheckpoint& operator=(const RunCheckpoint&) = delete;

  // After the run, whatever its outcome: commits the snapshot. When the
  // snapshot or the commit failed (the turn is then marked incomplete,
  // BackupManager::incomplete_turns), logs the warning "<tool> backup:
  // snapshot_workspace failed: <error>" or "<tool> backup: commit_snapshot
  // failed: <error>" and appends unrecorded_run_note as a text block to
  // `result`, which otherwise stays as it is. Call once.
  void finish(ToolResult& result);

 private:
  std::shared_ptr<BackupManager> manager_;
  std::string tool_;
  std::string_view log_target_;
  std::optional<WorkspaceSnapshot> snapshot_;
  std::optional<std::string> failed_turn_;
  std::string failure_;
};

}  // namespace tessaron::tools::backup
