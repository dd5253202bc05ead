#pragma once

// The python_execute tool: the model's way to run a piece of temporary
// Python source, with optional one-off packages installed first, in the
// managed Python environment that the process pipeline selects for the
// call. Both runs go through execute_run_process (direct mode); with a
// checkpoint session and a workspace the call is bracketed by a workspace
// snapshot and its commit.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/process/process_services.h"
#include "tools/tool.h"

namespace tessaron::tools::backup {
class BackupManager;
}

namespace tessaron::tools::python_runtime {

class PythonExecuteTool final : public Tool {
 public:
  // `cwd`: a call's working directory when it names none. `workspace`: the
  // directory snapshotted for checkpoints, also handed to the pipeline with
  // `runtime_cwd`. `services` must be non-null (its `python` resolver is
  // normally ManagedPythonRuntime::process_wide()).
  PythonExecuteTool(std::string cwd, std::optional<std::string> workspace,
                    std::optional<std::string> runtime_cwd,
                    std::shared_ptr<const process::ProcessServices> services);

  // The tool with `manager` as its checkpoint session (replacing any).
  PythonExecuteTool with_backup(std::shared_ptr<backup::BackupManager> manager) &&;

  std::string name() const override;  // "python_execute"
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

  // Checks, in order (the first failure is the error result, before any
  // snapshot or run): a NUL byte in code, packages, args, cwd or env
  // ("Parameter {} must not contain a NUL byte", tools/util/nul_check.h),
  // code ("Missing required parameter: code"), packages
  // and args ("Parameter {} must be an array of strings" / "... of
  // non-empty strings"), env ("Parameter env must be an object with string
  // values"). cwd: a string, else the tool's, held as hold_process_folder
  // holds it (both runs start in the folder judged); timeout: a positive finite
  // number, else 120 s, applied to each run. Then "uv pip install PKG..."
  // when packages are given (no progress; a failure ends the call with
  // "Package installation failed:\n" and that run's text), then
  // "python -c CODE ARG..." with progress. Never throws.
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::string cwd_;
  std::optional<std::string> workspace_;
  std::optional<std::string> runtime_cwd_;
  std::shared_ptr<backup::BackupManager> backup_;
  std::shared_ptr<const process::ProcessServices> services_;
};

// A new error result whose one text is `prefix`, ":\n" and the texts of
// `result`'s text blocks joined by line feeds (images skipped).
ToolResult prefix_error(std::string_view prefix, const ToolResult& result);

}  // namespace tessaron::tools::python_runtime
