#pragma once

// The runtime host directory: the directory that hosts one managed Python
// environment, a workspace or a session scratch directory (the nearest
// directory at or above a given one whose parent is named exactly
// "scratch"). Every function here reads the file system (existence checks,
// canonical paths) and keeps no state. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::tools::python_runtime {

// How the runtime host directory is chosen; absent is std::nullopt.
enum class PythonRuntimeScope { kWorkspace, kSessionScratch };

// "workspace", "session-scratch".
std::string_view to_text(PythonRuntimeScope scope);
// The exact request texts; anything else (other letter case too) is absent.
std::optional<PythonRuntimeScope> python_runtime_scope_from_text(std::string_view text);

// Start, abandon and snapshot: an absent scope becomes kWorkspace when a
// workspace is given.
std::optional<PythonRuntimeScope> default_python_runtime_scope(
    std::optional<PythonRuntimeScope> scope, const std::optional<std::string>& workspace);

// A resolved runtime host directory.
struct RuntimeHostDir {
  std::filesystem::path path;  // canonical (unchanged when that failed)
  // True when it came through the session-scratch rule. Such a directory is
  // the runtime's own (its generated files rewritten, the directory removed
  // by an abandoned preparation) only when is_runtime_session_scratch says
  // so; any other is treated like a workspace.
  bool session_scratch = false;
  bool operator==(const RuntimeHostDir&) const = default;
};

// The workspace's canonical path (the path unchanged when that fails), or
// absent: no workspace, nothing there (links followed), not a directory.
std::optional<std::filesystem::path> normalize_workspace_dir(
    const std::optional<std::string>& workspace);

// The session scratch directory at or above `dir`: its canonical form's
// nearest ancestor-or-self whose parent's last component is exactly
// "scratch" ("/x/scratch/s1/a/b" -> "/x/scratch/s1"). Absent when nothing
// is at `dir`, it is not a directory, or no such ancestor exists.
std::optional<std::filesystem::path> normalize_session_scratch_dir(std::string_view dir);

// The normalised workspace when both `.venv/bin/python` and
// `.venv/pyvenv.cfg` exist in it; absent otherwise.
std::optional<std::filesystem::path> workspace_existing_venv(
    const std::optional<std::string>& workspace);

// "auto-existing-runtime" when `dir` (as given, not normalised) joined with
// `.venv/bin/python` exists; absent otherwise.
std::optional<std::string_view> auto_managed_signal_reason(std::string_view dir);

// Whether the session scratch directory `dir` is one the runtime made or
// took over: a direct child of `scratch_root` (both compared in canonical
// form), or a directory that holds the runtime's mark (managed_marker.h).
// A directory below some other folder named "scratch" (a user's
// "~/scratch/myproj") is not. Reads the file system.
bool is_runtime_session_scratch(const std::filesystem::path& dir,
                                const std::filesystem::path& scratch_root);

// is_runtime_session_scratch, else takes `dir` over when it is empty (the
// host application made it for the session): marks it and answers true.
// A directory that already holds anything, or that cannot be marked,
// stays someone else's: false.
bool claim_session_scratch(const std::filesystem::path& dir,
                           const std::filesystem::path& scratch_root);

// The host directory for a scope:
//   kWorkspace:      normalize_workspace_dir(workspace);
//   kSessionScratch: the session scratch directory of runtime_cwd, else of cwd;
//   absent:          workspace_existing_venv(workspace), else the session
//                    scratch directory of runtime_cwd, else of cwd.
std::optional<RuntimeHostDir> resolve_runtime_host_dir(
    std::string_view cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, std::optional<PythonRuntimeScope> scope);

}  // namespace tessaron::tools::python_runtime
