#pragma once

// The records of the background preparation (the prewarm) of one runtime
// host directory, their snapshot and JSON form, and the validity rule of a
// prepared or cached context. Plain data and pure functions apart from the
// validity checks, which read the venv.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/process/python_context.h"

namespace tessaron::tools::python_runtime {

using process::PythonRuntimeMode;
using process::ResolvedPythonExecutionContext;

// "forced-managed", "forced-direct"; kAuto has no text of its own.
std::optional<std::string_view> reason_text(PythonRuntimeMode mode);

enum class PythonRuntimePrewarmStatus { kIdle, kPreparing, kReady, kFailed, kAbandoned };

// "idle", "preparing", "ready", "failed", "abandoned".
std::string_view to_text(PythonRuntimePrewarmStatus status);
std::optional<PythonRuntimePrewarmStatus> prewarm_status_from_text(std::string_view text);

// What one preparation ended with: a context or an error text.
using PrepareOutcome = base::Result<ResolvedPythonExecutionContext, std::string>;

// The prewarm state of one runtime host directory.
struct PythonRuntimePrewarmState {
  std::optional<std::uint64_t> last_completed_generation{};
  // The current generation's outcome; cleared by a start and an abandon.
  std::optional<PrepareOutcome> result{};
  // The last outcome published while its generation was current.
  std::optional<PrepareOutcome> last_result{};
  // At most the 8 largest generations after each completion.
  std::map<std::uint64_t, PrepareOutcome> completed_results{};
  std::uint64_t generation = 0;  // saturating
  bool has_workspace_binding = false;
  PythonRuntimePrewarmStatus status = PythonRuntimePrewarmStatus::kIdle;
};

struct PythonRuntimePrewarmSnapshot {
  std::string runtime_host_dir;  // lossy text of the path
  std::uint64_t generation = 0;
  PythonRuntimePrewarmStatus status = PythonRuntimePrewarmStatus::kIdle;
  bool has_workspace_binding = false;
  std::optional<std::string> command{};     // the ready context's interpreter
  std::optional<std::string> reason{};      // the ready context's reason
  std::optional<std::string> last_error{};  // the failed preparation's text
  bool operator==(const PythonRuntimePrewarmSnapshot&) const = default;
};

// The snapshot of `state` for host `host`.
PythonRuntimePrewarmSnapshot prewarm_snapshot(const std::filesystem::path& host,
                                              const PythonRuntimePrewarmState& state);

// The seven members, nulls written for absent values (keys sorted).
nlohmann::json to_json(const PythonRuntimePrewarmSnapshot& snapshot);

// Keeps the 8 largest generations of `completed_results`.
void prune_prewarm_completed_results(PythonRuntimePrewarmState& state);

// A context kept by the context cache, with what it was built for.
struct CachedPythonContext {
  ResolvedPythonExecutionContext resolved;
  std::string python_version;  // normalised base version
  std::filesystem::path host_dir;
};

// Still usable: the same base version (exact text) and host (component by
// component); then, without a venv, `venvless_ok`; with one, needs_recreate
// answering false (an error counts as invalid). Reads the venv.
bool cached_context_is_valid(const CachedPythonContext& cached, std::string_view version,
                             const std::filesystem::path& host);

// cached_context_is_valid of a copy of `resolved` for `host` and the
// normalised `version`.
bool prewarmed_context_is_valid(const ResolvedPythonExecutionContext& resolved,
                                const std::filesystem::path& host, std::string_view version);

}  // namespace tessaron::tools::python_runtime
