#pragma once

// The runner of the managed runtime's uv commands (lock, venv, pip install).

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessaron::tools::python_runtime {

// Runs `program` with exactly these seven arguments in `directory`, over
// the inherited environment plus UV_CACHE_DIR = `cache_dir`, standard input
// empty, both outputs captured; waits for its end without a time limit.
// Errors:
//   "failed to execute {program}: {system error}"  (it cannot be started)
//   "{program} {the seven arguments, space-joined} failed: {detail}"
// where the detail is the trimmed standard error (invalid UTF-8 replaced),
// else the trimmed standard output, else "process exited with status
// {status}" ("exit status: 2", "signal: 9 (SIGKILL)"). Blocking; thread-safe.
base::Result<void, std::string> run_uv_process(const std::string& program,
                                               const std::array<std::string, 7>& args,
                                               const std::filesystem::path& directory,
                                               const std::filesystem::path& cache_dir);

// The same for any argument list, with `extra_env` applied after
// UV_CACHE_DIR (an installation's UV_DEFAULT_INDEX).
base::Result<void, std::string> run_uv_command(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& directory, const std::filesystem::path& cache_dir,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace tessaron::tools::python_runtime
