#pragma once

// The managed Python environment of one runtime host directory H: a minimal
// generated uv project and a virtual environment `.venv` created by uv from
// the detected base interpreter, kept out of version control. Every
// function here is synchronous, keeps no state and may block for as long as
// a uv run takes; callers serialise preparations of one directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/spawn.h"
#include "tools/process/env_pairs.h"
#include "tools/process/python_context.h"
#include "tools/process/runtime_detect.h"
#include "tools/session_standing.h"

namespace tessaron::tools::python_runtime {

using process::EnvPairs;
using process::PythonExecutionContext;

// The generated project file (101 bytes).
inline constexpr std::string_view kGeneratedPyproject =
    "[project]\n"
    "name = \"tessaron-ws-runtime\"\n"
    "version = \"1.0.0\"\n"
    "requires-python = \">3.10\"\n"
    "dependencies = []\n";

// The `.gitignore` of the state directory `H/.tessaron`.
inline constexpr std::string_view kStateDirGitignore = "*\n!.gitignore\n";

// A version text as the environment compares it: every leading "v"
// removed, then trimmed of white space ("v3.12.1 " -> "3.12.1").
std::string normalized_python_version(std::string_view version);

// The runtime's own folder in H, `H/.tessaron/python-runtime`.
std::filesystem::path runtime_folder(const std::filesystem::path& host);

// Where the generated project of H lives. A host that is a workspace (or a
// directory treated as one) and holds a Python project of its own (a
// `pyproject.toml` other than the generated text, or a `.python-version`
// or `uv.lock` without any `pyproject.toml`) gets it in runtime_folder(H),
// so none of the user's files is overwritten or removed; every other host
// (a session scratch directory the runtime made) has it in H itself. Reads
// the file system (a capped read of `H/pyproject.toml`).
std::filesystem::path generated_project_dir(const std::filesystem::path& host, bool workspace_host);

// The venv the runtime uses in H: `H/.venv` when nothing is there, when the
// runtime made it (its mark, managed_marker.h), or when it is someone
// else's but usable as it is (needs_recreate answers false for `version`);
// otherwise `runtime_folder(H)/.venv`, so that a `.venv` the runtime did
// not make (a plain file, a venv whose interpreter link dangles, one built
// for another version) is never removed or replaced. Once that second
// venv exists it is kept. Reads the file system.
std::filesystem::path managed_venv_dir(const std::filesystem::path& host, std::string_view version);

// Where the environment of H lies: the venv (managed_venv_dir) and the
// generated project (beside the venv when that is in the runtime's folder,
// else generated_project_dir).
struct RuntimeLayout {
  std::filesystem::path project_dir;
  std::filesystem::path venv;
};
RuntimeLayout managed_runtime_layout(const std::filesystem::path& host, bool workspace_host,
                                     std::string_view version);

// Prepares (or checks, when intact) the environment of `host` (absolute,
// canonical):
//   1. adds the line ".tessaron/" to the nearest `.git/info/exclude` at or
//      above H (not above `confine_root` when given); a symbolic link there
//      has the regular file it names updated, the link kept (or, leading
//      nowhere usable or out of `confine_root`, is left unchanged and
//      logged); else 2. keeps `H/.tessaron/.gitignore`;
//   3-5. writes the generated `pyproject.toml` and `.python-version` when
//      they differ (managed_runtime_layout); 6-7. removes a venv built for
//      another version, only when the runtime made it (else the error
//      "refusing to replace {V}: ..."), and a `uv.lock` made stale by any
//      of these;
//   8-11. "uv lock" when `uv.lock` is missing, "uv venv" when the venv or
//      its interpreter is missing (own uv, else the system's), then marks
//      the new venv as the runtime's;
//   12-13. the context: the venv's `bin/python`, build_environment's pairs
//      and TESSARON_PYTHON_RUNTIME_ROOT = H followed by "/".
// The runtime's folders in H (`.tessaron`, `.tessaron/python-runtime`) are
// opened from a descriptor of H without following links: a link or a file
// there fails the call ("failed to create workspace state dir: {path} is a
// symbolic link, not followed", or "... python runtime dir: ...") before
// anything is written through it.
// H is held open from the start: after each outside step (uv lock, uv
// venv) the folder at H's path must still be the one held, else the call
// fails ("the runtime host directory {H} was removed or replaced while its
// environment was prepared") and writes nothing more: the venv's mark is
// written into the venv reached from the held H, and no context is given
// for a folder uv made again. `session`, when given (the session the run
// acts for), is asked before each outside step whether it may make H again
// (SessionStanding::may_make): a deleted session's scratch folder is not
// handed to uv, which would make it again by its path.
// `workspace_host` is true when H is a workspace or a directory treated as
// one (see generated_project_dir); `workspace_bound` is copied into the
// context. The first failing step ends the call with its text (see
// environment.cpp); what earlier steps wrote stays. A second call on an
// intact environment writes nothing and starts no uv. Each uv run (lock,
// venv) is bounded by `uv_bounds` (run_uv_process): the deadline and cancel
// of the call that needs the environment, or of its preparation.
base::Result<PythonExecutionContext, std::string> ensure_python_environment(
    const std::filesystem::path& host, const process::RuntimeInfo& python,
    const process::DetectedRuntimes& runtimes,
    const std::optional<std::filesystem::path>& extra_dir, bool workspace_bound,
    const base::ChildWait& uv_bounds, bool workspace_host = false,
    const std::optional<std::filesystem::path>& confine_root = std::nullopt,
    const SessionStanding* session = nullptr);

// Whether the venv must be rebuilt for `version` (normalised): true when
// the venv, its `bin/python` or its `pyvenv.cfg` is missing, when the file
// names no version ("version" wins and ends the scan; else the first
// "version_info"), or the version differs as text. Error "failed to read
// {path}: {error}" for another read failure: a `pyvenv.cfg` that is not a
// regular file ("not a regular file": a FIFO, /dev/zero) or holds more than
// kMaxPyvenvCfgBytes ("file is larger than 65536 bytes": a link to
// /proc/self/pagemap) is refused without waiting and without holding it.
inline constexpr std::size_t kMaxPyvenvCfgBytes = 64 * 1024;
base::Result<bool, std::string> needs_recreate(const std::filesystem::path& venv,
                                               std::string_view version);

// The pairs of a managed child: PATH first and always (the venv's bin, the
// per-user tool bin directory, `extra_dir`, then this process's PATH
// entries; the empty text when an entry holds ":" or the value is not
// UTF-8, with a warning naming the entry), then VIRTUAL_ENV and
// UV_CACHE_DIR when given.
EnvPairs build_environment(const std::optional<std::filesystem::path>& venv,
                           const std::optional<std::filesystem::path>& extra_dir,
                           const std::optional<std::filesystem::path>& cache_dir);

// build_environment(venv, extra_dir, workspace_uv_cache_dir(host)), then
// TESSARON_PYTHON_RUNTIME_ROOT = H (no trailing separator) and
// TESSARON_PYTHON_RUNTIME_MODE = "workspace" or "session-scratch".
EnvPairs managed_python_environment(const std::filesystem::path& host,
                                    const std::optional<std::filesystem::path>& venv,
                                    const std::optional<std::filesystem::path>& extra_dir,
                                    bool workspace_mode);

// `venv/bin/python`.
std::filesystem::path python_path_in_venv(const std::filesystem::path& venv);

// Whole seconds since the Unix epoch by `clock`'s system time; 0 before it.
std::uint64_t now_unix_secs(const base::Clock& clock = base::real_clock());

}  // namespace tessaron::tools::python_runtime
