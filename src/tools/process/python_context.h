#pragma once

// What target resolution needs of the managed Python runtime: the shell
// environment of a workspace and the Python execution context that a Python
// child runs with. The managed-runtime code implements the interface; tests
// use scripted fakes.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/process/env_pairs.h"
#include "tools/process/runtime_detect.h"
#include "tools/session_standing.h"

namespace tessaron::tools::process {

// What a Python child process of one runtime host directory is started with.
struct PythonExecutionContext {
  std::string python_executable;  // text of the interpreter path to start
  std::vector<std::string> python_args{};
  EnvPairs env{};
  std::optional<std::filesystem::path> venv_dir{};
  bool workspace_bound = false;
};

// How a Python run may use the managed environment.
enum class PythonRuntimeMode { kAuto, kForcedManaged, kForcedDirect };

// A context together with the reason it was chosen.
struct ResolvedPythonExecutionContext {
  PythonExecutionContext context;
  std::string reason{};
  bool venvless_ok = false;
};

class PythonContextResolver {
 public:
  virtual ~PythonContextResolver() = default;

  // The environment pairs of an ordinary child of this workspace. Never
  // prepares an environment. Blocking. `probes`, when given, is the call's
  // wait for the runtimes' probes (ProbeWait): where the pairs depend on the
  // base Python (a runtime host directory exists) it waits for a probe of
  // it that runs, never asks it again, and fails only when that wait was
  // cut before its answer (the error names what it waited for: the caller
  // runs nothing).
  virtual base::Result<EnvPairs, std::string> resolve_shell_environment_with_runtime_cwd(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd, std::stop_token stop,
      ProbeWait* probes = nullptr) = 0;

  // The managed context to run Python with, or the error text that the
  // call reports unchanged. May prepare an environment (uv runs); blocking.
  // `session`, when given, is the session the call acts for: a preparation
  // this call runs asks it before each outside step (SessionStanding).
  // `probes`, when given, is the call's wait for the runtimes' probes: this
  // step needs a base Python, and uv only where it makes an environment.
  virtual base::Result<ResolvedPythonExecutionContext, std::string>
  resolve_python_execution_context_with_runtime_cwd(const std::string& cwd,
                                                    const std::optional<std::string>& workspace,
                                                    const std::optional<std::string>& runtime_cwd,
                                                    PythonRuntimeMode mode, std::stop_token stop,
                                                    const SessionStanding* session = nullptr,
                                                    ProbeWait* probes = nullptr) = 0;
};

}  // namespace tessaron::tools::process
