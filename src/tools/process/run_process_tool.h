#pragma once

// The run_process tool: the model's way to run local programs (direct mode,
// an argument vector) and shell commands (terminal mode, one command line).
// It checks the call's arguments, brackets the run with a workspace
// snapshot and its commit when a checkpoint session is attached, and hands
// the run to the execution pipeline.

#include <memory>
#include <optional>
#include <string>

#include "tools/process/process_services.h"
#include "tools/tool.h"

namespace tessaron::tools::backup {
class BackupManager;
}

namespace tessaron::tools::process {

class RunProcessTool final : public Tool {
 public:
  // `cwd`: a call's working directory when it names none. `workspace`: the
  // directory snapshotted for checkpoints, also handed to the pipeline with
  // `runtime_cwd`. `services` must be non-null.
  RunProcessTool(std::string cwd, std::optional<std::string> workspace,
                 std::optional<std::string> runtime_cwd,
                 std::shared_ptr<const ProcessServices> services);

  // The tool with `manager` as its checkpoint session (replacing any).
  RunProcessTool with_backup(std::shared_ptr<backup::BackupManager> manager) &&;

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  std::vector<std::string> tags() const override;
  std::optional<std::string> prompt_snippet() const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  // Its "cwd": the folder the process runs in (process_places).
  const ToolPlaces& places() const override;
  // "Error: {reason}" (process_folder_unreachable).
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  // Within the call's "timeout" (its default where absent or unusable), as
  // the run answers (process_place_wait).
  PlaceWait place_wait(const nlohmann::json& arguments) const override;

  // Checks, in order: a NUL byte in program, args, command, cwd or env
  // ("Parameter {} must not contain a NUL byte", tools/util/nul_check.h),
  // mode ("Missing required parameter: mode", "Parameter
  // mode must be one of: direct, terminal. Got: {}"), direct args ("Parameter
  // args must be an array of strings"), terminal command (no "args" member,
  // even null; a non-blank string), env ("Parameter env must be an object
  // with string values"). Arguments that are not an object read as {}. The
  // time-out is a positive finite number (at most 2^64 - 1 s), else 120 s
  // direct and 15 s terminal. The process starts in the folder judged
  // (ToolContext::file_target), else in "cwd" resolved now
  // (hold_process_folder). With a checkpoint session and a workspace the
  // run is bracketed by snapshot_workspace and commit_snapshot.
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::string cwd_;
  std::optional<std::string> workspace_;
  std::optional<std::string> runtime_cwd_;
  std::shared_ptr<backup::BackupManager> backup_;
  std::shared_ptr<const ProcessServices> services_;
};

}  // namespace tessaron::tools::process
