/*
 * Lets a test decide what Python environment resolution returns. Both overrides ignore the
 * directories, stop token and probe wait, and return a copy of what the public fields hold at that
 * moment, so a test sets shell_env and calls set_context before the code under test runs and reads
 * the counters and last_* fields afterwards.
 */
#pragma once

// A scripted PythonContextResolver: answers with the shell environment and
// the context (or error) it was given, and counts the calls.

#include <atomic>

#include "tools/process/python_context.h"

namespace tessaron::test {

using tools::process::EnvPairs;
using tools::process::ProbeWait;
using tools::process::PythonRuntimeMode;
using tools::process::ResolvedPythonExecutionContext;

class FakePythonContext : public tools::process::PythonContextResolver {
 public:
  EnvPairs shell_env{};
  // Starts as an error, so code that asks for a managed context nobody scripted takes its failure
  // path.
  base::Result<ResolvedPythonExecutionContext, std::string> context =
      base::Err(std::string("no managed context scripted"));
  std::atomic<int> shell_calls{0};
  std::atomic<int> context_calls{0};
  std::optional<PythonRuntimeMode> last_mode{};
  // The session the last context call acted for.
  std::atomic<const tools::SessionStanding*> last_session{nullptr};

  base::Result<EnvPairs, std::string> resolve_shell_environment_with_runtime_cwd(
      const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
      std::stop_token, ProbeWait*) override {
    ++shell_calls;
    return shell_env;
  }

  base::Result<ResolvedPythonExecutionContext, std::string>
  resolve_python_execution_context_with_runtime_cwd(const std::string&,
                                                    const std::optional<std::string>&,
                                                    const std::optional<std::string>&,
                                                    PythonRuntimeMode mode, std::stop_token,
                                                    const tools::SessionStanding* session,
                                                    ProbeWait*) override {
    // Stored before the count rises, so a thread that sees the new context_calls value also sees
    // this session or a later one.
    last_session = session;
    ++context_calls;
    last_mode = mode;
    return context;
  }

  // Scripts a managed context running `python` inside `venv`.
  void set_context(std::string python, std::optional<std::filesystem::path> venv, EnvPairs env) {
    ResolvedPythonExecutionContext resolved;
    resolved.context.python_executable = std::move(python);
    resolved.context.venv_dir = std::move(venv);
    resolved.context.env = std::move(env);
    resolved.reason = "auto-no-workspace-binding";
    // Assigning a value replaces an earlier error or context as a whole, and later calls keep
    // returning it.
    context = std::move(resolved);
  }
};

}  // namespace tessaron::test
