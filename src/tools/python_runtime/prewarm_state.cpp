/*
 * Turns the prewarm record of one host directory into a snapshot and then JSON, trims its stored
 * outcomes, and decides whether a prepared or cached Python context may still be used. Nothing
 * here changes the status or the generation; only the pruning writes to the state it is given. No
 * lock is taken, so callers that share a state between threads must guard it themselves. Both
 * validity checks end in the same rule.
 */
#include "tools/python_runtime/prewarm_state.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/path_key.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {

std::optional<std::string_view> reason_text(PythonRuntimeMode mode) {
  switch (mode) {
    case PythonRuntimeMode::kForcedManaged:
      return "forced-managed";
    case PythonRuntimeMode::kForcedDirect:
      return "forced-direct";
    case PythonRuntimeMode::kAuto:
      break;
  }
  // The switch has no default, so a compiler can warn when a new mode is left out.
  return std::nullopt;
}

std::string_view to_text(PythonRuntimePrewarmStatus status) {
  switch (status) {
    case PythonRuntimePrewarmStatus::kIdle:
      return "idle";
    case PythonRuntimePrewarmStatus::kPreparing:
      return "preparing";
    case PythonRuntimePrewarmStatus::kReady:
      return "ready";
    case PythonRuntimePrewarmStatus::kFailed:
      return "failed";
    case PythonRuntimePrewarmStatus::kAbandoned:
      return "abandoned";
  }
  // Reached only by a value outside the enumerators, which then reads as idle.
  return "idle";
}

std::optional<PythonRuntimePrewarmStatus> prewarm_status_from_text(std::string_view text) {
  // Comparing through to_text keeps the two directions in step. A new enumerator must be added to
  // this list too, or its text gives none.
  for (auto status : {PythonRuntimePrewarmStatus::kIdle, PythonRuntimePrewarmStatus::kPreparing,
                      PythonRuntimePrewarmStatus::kReady, PythonRuntimePrewarmStatus::kFailed,
                      PythonRuntimePrewarmStatus::kAbandoned}) {
    if (to_text(status) == text) return status;
  }
  return std::nullopt;
}

PythonRuntimePrewarmSnapshot prewarm_snapshot(const std::filesystem::path& host,
                                              const PythonRuntimePrewarmState& state) {
  PythonRuntimePrewarmSnapshot snapshot;
  snapshot.runtime_host_dir = path_text(host);
  snapshot.generation = state.generation;
  snapshot.status = state.status;
  snapshot.has_workspace_binding = state.has_workspace_binding;
  // The outer optional says whether the current generation has an outcome, the inner result
  // whether it succeeded. So either command and reason are filled, or last_error, or none of them.
  if (state.result) {
    if (*state.result) {
      snapshot.command = (*state.result)->context.python_executable;
      snapshot.reason = (*state.result)->reason;
    } else {
      snapshot.last_error = state.result->error();
    }
  }
  return snapshot;
}

nlohmann::json to_json(const PythonRuntimePrewarmSnapshot& snapshot) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  return {{"runtime_host_dir", snapshot.runtime_host_dir},
          {"generation", snapshot.generation},
          {"status", to_text(snapshot.status)},
          {"has_workspace_binding", snapshot.has_workspace_binding},
          {"command", optional(snapshot.command)},
          {"reason", optional(snapshot.reason)},
          {"last_error", optional(snapshot.last_error)}};
}

void prune_prewarm_completed_results(PythonRuntimePrewarmState& state) {
  // The map is ordered by generation, so begin() is the oldest: with 1 to 10 stored, 1 and 2 go
  // and 3 to 10 stay.
  while (state.completed_results.size() > 8) {
    state.completed_results.erase(state.completed_results.begin());
  }
}

bool cached_context_is_valid(const CachedPythonContext& cached, std::string_view version,
                             const std::filesystem::path& host) {
  if (cached.python_version != version) return false;
  // Equal path text settles it without building keys; paths spelt differently can still match by
  // component.
  if (cached.host_dir.native() != host.native() &&
      base::PathKey(cached.host_dir) != base::PathKey(host)) {
    return false;
  }
  const auto& venv = cached.resolved.context.venv_dir;
  if (!venv) return cached.resolved.venvless_ok;
  auto recreate = needs_recreate(*venv, version);
  return recreate && !*recreate;
}

bool prewarmed_context_is_valid(const ResolvedPythonExecutionContext& resolved,
                                const std::filesystem::path& host, std::string_view version) {
  // Version and host are the same on both sides, so the answer rests on the venv, or on
  // venvless_ok.
  return cached_context_is_valid(
      CachedPythonContext{resolved, normalized_python_version(version), host},
      normalized_python_version(version), host);
}

}  // namespace tessaron::tools::python_runtime
