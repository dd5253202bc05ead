#pragma once

// Which package index a uv package command uses, and what its outcome
// teaches: classification of commands, the selection rules over the health
// and policy states, recording an attempt, uv's failure classes, and the
// PackageIndexService the process pipeline runs package commands through.
//
// Installs stick to the workspace's selected index until it has failed
// twice in a row at network level; lock-type commands stay on the
// workspace's canonical index while it has a health record. The URL used is
// always that of the built-in candidate with the chosen id: a URL stored in
// a state file never reaches uv, and a stored id that is no candidate is
// never chosen.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tools/process/package_index_service.h"
#include "tools/python_runtime/index_health.h"
#include "tools/python_runtime/index_probe.h"

namespace tessaron::tools::python_runtime {

using process::PythonPackageCommandKind;
using process::PythonPackageCommandPolicy;

// The kind of a terminal command line ("uv pip install x" is an install,
// "uv sync" a lock, "uv run …" a runtime exec); none for anything else,
// compound shell lines included.
std::optional<PythonPackageCommandKind> classify_python_package_command(std::string_view line);

// The kind of program "uv" (trimmed) with `args` (compared exactly); none
// for any other process.
std::optional<PythonPackageCommandKind> classify_python_package_process(
    std::string_view program, const std::vector<std::string>& args);

// "semantic", "tls", "timeout", "dns" or "server" for uv's output (lower-
// cased, the first group with a contained text wins), or none.
std::optional<std::string> classify_uv_failure(std::string_view output);

// "dns", "tls", "server", "network", "timeout", "connect".
bool is_network_failure_class(std::string_view failure_class);

// The selection rules for an install or a lock over loaded states; updates
// `policy` as the rules say. None when no candidate is ranked.
// `kind` must not be kRuntimeExec.
std::optional<PythonPackageCommandPolicy> resolve_python_package_policy_from_state(
    PythonPackageCommandKind kind, const GlobalIndexHealthState& health,
    WorkspaceIndexPolicyState& policy, const std::vector<PackageIndexCandidate>& candidates);

// One attempt's outcome folded into the health state (the first record with
// `source_id`; nothing without one) and into a workspace policy, at Unix
// time `now`.
void record_outcome_in_health(GlobalIndexHealthState& health, const std::string& source_id,
                              const std::string& index_url, bool success,
                              const std::optional<std::string>& failure_class, std::uint64_t now);
void record_outcome_in_policy(WorkspaceIndexPolicyState& policy, PythonPackageCommandKind kind,
                              const std::string& source_id, const std::string& index_url,
                              bool success, const std::optional<std::string>& failure_class,
                              std::uint64_t now);

// Where the choice reads and writes, and how it probes. Defaults are the
// real ones; tests inject candidates, a clock, a health file and settings.
struct PackageIndexSettings {
  std::vector<PackageIndexCandidate> candidates = default_public_index_candidates();
  const base::Clock* clock = &base::real_clock();
  // none: global_index_health_path() at each use.
  std::optional<std::filesystem::path> health_path{};
  // none: network_fingerprint_hash() at each use.
  std::optional<std::string> fingerprint{};
  ProbeSettings probe{};
};

// The policy file's directory for a command: the workspace when it holds a
// managed environment, else the session scratch directory of `base_dir`.
std::optional<std::filesystem::path> package_command_host_dir(
    const std::string& base_dir, const std::optional<std::string>& workspace);

// The index choice for a command, probing stale health first (one
// candidate after another, or all at once when `concurrent_probes`). A
// runtime exec reads and writes nothing. A stop request during probing
// gives none and writes nothing.
std::optional<PythonPackageCommandPolicy> resolve_python_package_policy(
    const PackageIndexSettings& settings, const std::string& base_dir,
    const std::optional<std::string>& workspace, PythonPackageCommandKind kind,
    bool concurrent_probes, std::stop_token stop);

// resolve_python_package_policy with sequential probes, for `program args`
// when it is a package command; none otherwise.
std::optional<PythonPackageCommandPolicy> resolve_python_package_process_policy(
    const PackageIndexSettings& settings, const std::string& base_dir,
    const std::optional<std::string>& workspace, std::string_view program,
    const std::vector<std::string>& args, std::stop_token stop = {});

// Records an attempt in the health file and, when the command has a host
// directory, its policy file. Write errors are ignored.
void record_python_package_command_result(const PackageIndexSettings& settings,
                                          const std::string& base_dir,
                                          const std::optional<std::string>& workspace,
                                          PythonPackageCommandKind kind,
                                          const std::string& source_id,
                                          const std::string& index_url, bool success,
                                          const std::optional<std::string>& failure_class);

// The service the process pipeline uses (concurrent probes).
std::shared_ptr<process::PackageIndexService> make_package_index_service(
    PackageIndexSettings settings = {});

}  // namespace tessaron::tools::python_runtime
