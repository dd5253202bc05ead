/*
 * Picks the directory that hosts a managed Python environment and decides whether a scratch
 * directory belongs to the runtime. Request values are first brought to canonical form, then
 * resolve_runtime_host_dir applies the scope's order of preference and records in session_scratch
 * which rule matched. That flag alone doesn't prove ownership: is_runtime_session_scratch tests
 * it, and claim_session_scratch may establish it by marking an empty directory.
 */
#include "tools/python_runtime/host_dir.h"

#include <fcntl.h>

#include "base/path_key.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "tools/python_runtime/managed_marker.h"
#include "tools/python_runtime/path_checks.h"

namespace tessaron::tools::python_runtime {

namespace fs = std::filesystem;

// Must stay the inverse of python_runtime_scope_from_text; a further enumerator would come out as
// "session-scratch" here.
std::string_view to_text(PythonRuntimeScope scope) {
  return scope == PythonRuntimeScope::kWorkspace ? "workspace" : "session-scratch";
}

std::optional<PythonRuntimeScope> python_runtime_scope_from_text(std::string_view text) {
  if (text == "workspace") return PythonRuntimeScope::kWorkspace;
  if (text == "session-scratch") return PythonRuntimeScope::kSessionScratch;
  return std::nullopt;
}

std::optional<PythonRuntimeScope> default_python_runtime_scope(
    std::optional<PythonRuntimeScope> scope, const std::optional<std::string>& workspace) {
  if (!scope && workspace) return PythonRuntimeScope::kWorkspace;
  return scope;
}

std::optional<fs::path> normalize_workspace_dir(const std::optional<std::string>& workspace) {
  if (!workspace) return std::nullopt;
  return canonical_directory(*workspace);
}

std::optional<fs::path> normalize_session_scratch_dir(std::string_view dir) {
  auto canonical = canonical_directory(fs::path(dir));
  if (!canonical) return std::nullopt;
  fs::path current = std::move(*canonical);
  // Drops a trailing separator. Left in place, "/x/scratch/" would have the parent "/x/scratch"
  // and be taken for a session directory itself.
  if (!current.has_filename() && current.has_parent_path()) current = current.parent_path();
  // Climbs one level per turn. From "/x/scratch/s1/a" the parent's name is "s1", then "scratch",
  // so "/x/scratch/s1" is returned. The root is its own parent, which ends the loop.
  for (;;) {
    const fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    if (parent.filename() == "scratch") return current;
    current = parent;
  }
}

std::optional<fs::path> workspace_existing_venv(const std::optional<std::string>& workspace) {
  auto dir = normalize_workspace_dir(workspace);
  if (!dir) return std::nullopt;
  if (path_exists(*dir / ".venv" / "bin" / "python") &&
      path_exists(*dir / ".venv" / "pyvenv.cfg")) {
    return dir;
  }
  return std::nullopt;
}

std::optional<std::string_view> auto_managed_signal_reason(std::string_view dir) {
  if (path_exists(fs::path(dir) / ".venv" / "bin" / "python")) return "auto-existing-runtime";
  return std::nullopt;
}

// With the root "/r/scratch", "/r/scratch/s1" passes by position alone, while "/r/scratch/s1/a"
// needs the mark.
bool is_runtime_session_scratch(const fs::path& dir, const fs::path& scratch_root) {
  const fs::path canonical = canonical_or_same(dir);
  if (base::PathKey(canonical.parent_path()) == base::PathKey(canonical_or_same(scratch_root))) {
    return true;
  }
  return is_managed_directory(canonical);
}

bool claim_session_scratch(const fs::path& dir, const fs::path& scratch_root) {
  if (is_runtime_session_scratch(dir, scratch_root)) return true;
  // The emptiness check and the marking share this descriptor, so both act on the same directory
  // even if the path is replaced in between. O_NOFOLLOW refuses a link as the last component.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  auto entries = base::list_open_dir(::dup(fd.get()));
  if (!entries || !entries->empty()) return false;
  return static_cast<bool>(mark_managed_directory(fd.get(), dir));
}

std::optional<RuntimeHostDir> resolve_runtime_host_dir(
    std::string_view cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, std::optional<PythonRuntimeScope> scope) {
  // A runtime_cwd without a scratch ancestor is no error; the search falls through to cwd.
  auto scratch = [&]() -> std::optional<RuntimeHostDir> {
    if (runtime_cwd) {
      if (auto dir = normalize_session_scratch_dir(*runtime_cwd)) return RuntimeHostDir{*dir, true};
    }
    if (auto dir = normalize_session_scratch_dir(cwd)) return RuntimeHostDir{*dir, true};
    return std::nullopt;
  };
  // An explicit workspace scope never falls back to scratch, unlike the absent scope below, which
  // does so when the workspace has no environment yet.
  if (scope == PythonRuntimeScope::kWorkspace) {
    if (auto dir = normalize_workspace_dir(workspace)) return RuntimeHostDir{*dir, false};
    return std::nullopt;
  }
  if (scope == PythonRuntimeScope::kSessionScratch) return scratch();
  if (auto dir = workspace_existing_venv(workspace)) return RuntimeHostDir{*dir, false};
  return scratch();
}

}  // namespace tessaron::tools::python_runtime
