#pragma once

// The runner of the managed runtime's uv commands (lock, venv, pip install).

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/spawn.h"

namespace tessaron::tools::python_runtime {

// How long a preparation's uv run may take when no call bounds it (the
// prewarm, an owner's environment): past it uv is ended, as a call's
// time-out ends it.
inline constexpr std::chrono::minutes kUvRunLimit{30};

// Runs `program` with exactly these seven arguments in `directory`, over
// the inherited environment plus UV_CACHE_DIR = `cache_dir`, standard input
// empty, both outputs captured (the first base::kCollectKeep bytes of each
// kept, the rest read and dropped), in a process group of its own, within
// `bounds`: at its deadline or its stop uv and its group are ended
// (base::Child::end; one the kernel cannot end yet is left to the reaper)
// and the run answers at once. Errors:
//   "failed to execute {program}: {system error}"  (it cannot be started)
//   "{program} {the seven arguments, space-joined} failed: {detail}"
// where the detail is the trimmed standard error (invalid UTF-8 replaced),
// else the trimmed standard output, else "process exited with status
// {status}" ("exit status: 2", "signal: 9 (SIGKILL)"); kUvTimedOut or
// kUvCancelled when `bounds` ended it. Blocking; thread-safe.
base::Result<void, std::string> run_uv_process(const std::string& program,
                                               const std::array<std::string, 7>& args,
                                               const std::filesystem::path& directory,
                                               const std::filesystem::path& cache_dir,
                                               const base::ChildWait& bounds);

// The detail of a uv run its bounds ended: "{program} {args} failed: " and
// this.
inline constexpr std::string_view kUvTimedOut = "timed out";
inline constexpr std::string_view kUvCancelled = "cancelled";

// A uv run that did not succeed: `text` is the error as run_uv_process
// gives it; `detail` is what follows "failed: " there (what uv said, the
// status it ended with, kUvTimedOut or kUvCancelled), or the system error
// when it could not be started. What a failure is judged by (an index's
// failure class) is the detail alone: the command line holds paths (the
// user's home, a workspace, an interpreter) whose names say nothing of how
// the run went.
struct UvRunFailure {
  std::string text;
  std::string detail;
};

// The same for any argument list, with `extra_env` applied after
// UV_CACHE_DIR (an installation's UV_DEFAULT_INDEX).
base::Result<void, UvRunFailure> run_uv_command(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& directory, const std::filesystem::path& cache_dir,
    const base::ChildWait& bounds,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace tessaron::tools::python_runtime
