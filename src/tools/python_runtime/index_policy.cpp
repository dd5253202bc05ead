/*
 * Picks the package index for a uv command and learns from how the command ended. A command is
 * first classified; resolving then loads the health and policy states, probes the candidates when
 * the health is stale, applies the selection rules and writes back what changed. After the command
 * has run, recording reads both files again and folds the outcome in, which steers the next
 * choice. The rules and the folding work on states in memory, while the functions around them do
 * the file and network work. The service class at the end forwards to these functions with one
 * fixed set of settings.
 */
#include "tools/python_runtime/index_policy.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/host_dir.h"

namespace tessaron::tools::python_runtime {
namespace {

using Kind = PythonPackageCommandKind;

// The result points into `candidates`, so it holds only while that vector is alive and unchanged.
// Null when no id matches.
const PackageIndexCandidate* find_candidate(const std::vector<PackageIndexCandidate>& candidates,
                                            const std::string& id) {
  auto it = std::find_if(candidates.begin(), candidates.end(),
                         [&](const PackageIndexCandidate& c) { return c.id == id; });
  return it == candidates.end() ? nullptr : &*it;
}

const SourceHealthRecord* find_record(const GlobalIndexHealthState& health, const std::string& id) {
  auto it = std::find_if(health.sources.begin(), health.sources.end(),
                         [&](const SourceHealthRecord& r) { return r.id == id; });
  return it == health.sources.end() ? nullptr : &*it;
}

// The candidate a stored id stands for, when the health state still has a
// record of it and `keep` accepts that record.
template <class Keep>
const PackageIndexCandidate* stored_choice(const std::optional<std::string>& id,
                                           const GlobalIndexHealthState& health,
                                           const std::vector<PackageIndexCandidate>& candidates,
                                           Keep keep) {
  if (!id) return nullptr;
  const SourceHealthRecord* record = find_record(health, *id);
  // A stored id has to pass three tests: it has a health record, `keep` accepts that record, and a
  // candidate still carries the id. The null test comes first because `keep` gets a reference to
  // the record.
  if (!record || !keep(*record)) return nullptr;
  return find_candidate(candidates, *id);
}

struct FailureGroup {
  std::string_view failure_class;
  std::vector<std::string_view> texts;
};

// Group order decides when several texts match: "failed to send request: dns error" is "dns",
// because that group stands before "server". The texts must be lower case, since they are searched
// for in lower-cased output.
const std::array<FailureGroup, 5>& uv_failure_groups() {
  static const std::array<FailureGroup, 5> groups{{
      {"semantic",
       {"no solution found", "unsatisfiable", "requires-python", "package not found",
        "distribution not found", "unexpected argument", "unexpected option", "unknown option",
        "unrecognized option", "invalid value", "usage:", "because", "404", "not found"}},
      {"tls", {"tls", "certificate", "ssl"}},
      {"timeout", {"timed out", "timeout"}},
      {"dns", {"dns", "name or service not known"}},
      {"server",
       {"429", "500", "502", "503", "504", "server error", "connection refused", "connection reset",
        "network is unreachable", "failed to send request"}},
  }};
  return groups;
}

// A line with one of these characters may run more than the uv command, so its prefix would not
// describe the whole. Quotes are not interpreted: a quoted requirement such as "x>=2" also leaves
// the line unclassified.
bool has_shell_operator(std::string_view line) {
  return line.find_first_of("|&;><`$\n\r") != std::string_view::npos;
}

}  // namespace

std::optional<Kind> classify_python_package_command(std::string_view line) {
  line = base::trim_unicode(line);
  if (line.empty() || has_shell_operator(line) || !line.starts_with("uv ")) return std::nullopt;
  // The closing blank demands an argument. After trimming, a bare "uv pip install" has no blank at
  // its end and falls through to none, as does "uv pip list".
  if (line.starts_with("uv pip install ")) return Kind::kInstall;
  // Bare commands are compared whole and the others with a blank after the word, so "uv synced"
  // does not pass for "uv sync". "uv add" and "uv remove" count only with an argument.
  for (std::string_view exact : {"uv sync", "uv lock"}) {
    if (line == exact) return Kind::kLock;
  }
  for (std::string_view prefix : {"uv sync ", "uv lock ", "uv add ", "uv remove "}) {
    if (line.starts_with(prefix)) return Kind::kLock;
  }
  for (std::string_view exact : {"uv run", "uv venv"}) {
    if (line == exact) return Kind::kRuntimeExec;
  }
  for (std::string_view prefix : {"uv run ", "uv venv "}) {
    if (line.starts_with(prefix)) return Kind::kRuntimeExec;
  }
  return std::nullopt;
}

std::optional<Kind> classify_python_package_process(std::string_view program,
                                                    const std::vector<std::string>& args) {
  // The emptiness test guards `args.front()` below. Only the first one or two arguments are looked
  // at, so an option placed before the subcommand gives none.
  if (base::trim_unicode(program) != "uv" || args.empty()) return std::nullopt;
  const std::string& first = args.front();
  if (first == "pip") {
    if (args.size() >= 2 && args[1] == "install") return Kind::kInstall;
    return std::nullopt;
  }
  if (first == "add" || first == "remove" || first == "sync" || first == "lock") {
    return Kind::kLock;
  }
  if (first == "run" || first == "venv") return Kind::kRuntimeExec;
  return std::nullopt;
}

std::optional<std::string> classify_uv_failure(std::string_view output) {
  const std::string lower = base::to_lower_unicode(output);
  for (const FailureGroup& group : uv_failure_groups()) {
    for (std::string_view text : group.texts) {
      if (lower.find(text) != std::string::npos) return std::string(group.failure_class);
    }
  }
  return std::nullopt;
}

// Decides which failures count against an index. "semantic" is not among them: a package that does
// not exist says nothing about the health of the server that was asked.
bool is_network_failure_class(std::string_view failure_class) {
  for (std::string_view network : {"dns", "tls", "server", "network", "timeout", "connect"}) {
    if (failure_class == network) return true;
  }
  return false;
}

// Uses only the states passed in, with no file, clock or network access. The caller has to save
// `policy` afterwards for the choice to last.
std::optional<PythonPackageCommandPolicy> resolve_python_package_policy_from_state(
    Kind kind, const GlobalIndexHealthState& health, WorkspaceIndexPolicyState& policy,
    const std::vector<PackageIndexCandidate>& candidates) {
  if (kind == Kind::kInstall) {
    // Ranked even when the stored choice stands, because the remaining entries become the
    // fallbacks.
    std::vector<PackageIndexCandidate> ranked = ranked_candidates(health.sources, candidates);
    // One counted failure keeps the workspace on its index; at two the stored choice is dropped
    // and the ranking decides.
    const PackageIndexCandidate* choice =
        stored_choice(policy.selected_source_id, health, candidates,
                      [](const SourceHealthRecord& r) { return r.consecutive_failures < 2; });
    if (!choice && !ranked.empty()) choice = &ranked.front();
    if (!choice) return std::nullopt;
    PythonPackageCommandPolicy result{.selected_source_id = choice->id,
                                      .selected_index_url = choice->index_url,
                                      .kind = Kind::kInstall};
    policy.selected_source_id = choice->id;
    policy.selected_index_url = choice->index_url;
    // Set even when the stored choice was kept, so it replaces an earlier "successful-install"
    // until the next success is recorded.
    policy.selection_reason = "auto-install";
    // Fallbacks keep the ranked order without the chosen index: with a ranking of A, B, C and B
    // chosen, they are A, then C. Entries can be moved out because `ranked` is local.
    for (auto& candidate : ranked) {
      if (candidate.id != *result.selected_source_id) {
        result.fallback_candidates.push_back(std::move(candidate));
      }
    }
    return result;
  }
  if (kind == Kind::kLock) {
    // The canonical index is kept whatever its failure count, so repeated locks resolve against
    // the same index. This path leaves `policy` untouched and sets no fallbacks.
    if (const PackageIndexCandidate* pinned =
            stored_choice(policy.canonical_source_id, health, candidates,
                          [](const SourceHealthRecord&) { return true; })) {
      return PythonPackageCommandPolicy{.selected_source_id = pinned->id,
                                        .selected_index_url = pinned->index_url,
                                        .kind = Kind::kLock};
    }
    std::vector<PackageIndexCandidate> ranked = ranked_candidates(health.sources, candidates);
    if (ranked.empty()) return std::nullopt;
    const PackageIndexCandidate& first = ranked.front();
    // The first lock sets the selected index along with the canonical one, so a following install
    // starts from the same place unless that index has reached two failures.
    policy.canonical_source_id = first.id;
    policy.selected_source_id = first.id;
    policy.canonical_index_url = first.index_url;
    policy.selected_index_url = first.index_url;
    policy.selection_reason = "initialized-canonical";
    return PythonPackageCommandPolicy{
        .selected_source_id = first.id, .selected_index_url = first.index_url, .kind = Kind::kLock};
  }
  // A runtime exec never chooses an index; callers answer it before this.
  return PythonPackageCommandPolicy{.kind = Kind::kRuntimeExec};
}

// Failures add up across commands: from a count of 1, a "timeout" makes 2 and installs leave the
// index, a "semantic" failure would leave it at 1, and a success returns it to 0. The time of the
// last failure survives a success here, unlike in the policy.
void record_outcome_in_health(GlobalIndexHealthState& health, const std::string& source_id,
                              const std::string& index_url, bool success,
                              const std::optional<std::string>& failure_class, std::uint64_t now) {
  auto record = std::find_if(health.sources.begin(), health.sources.end(),
                             [&](const SourceHealthRecord& r) { return r.id == source_id; });
  if (record == health.sources.end()) return;
  if (success) {
    record->last_probe_status = "success";
    record->last_success_at = now;
    record->last_failure_class.reset();
    record->consecutive_failures = 0;
  } else {
    record->last_failure_at = now;
    record->last_failure_class = failure_class;
    // The count stops at its maximum; wrapping round to 0 would make a failing index look healthy
    // again.
    if (failure_class && is_network_failure_class(*failure_class) &&
        record->consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
      ++record->consecutive_failures;
    }
  }
  record->index_url = index_url;
}

// A success clears the earlier failure for any kind of command, but only installs and locks move
// an index id.
void record_outcome_in_policy(WorkspaceIndexPolicyState& policy, Kind kind,
                              const std::string& source_id, const std::string& index_url,
                              bool success, const std::optional<std::string>& failure_class,
                              std::uint64_t now) {
  if (success) {
    policy.last_success_at = now;
    policy.last_failure_at.reset();
    policy.last_failure_class.reset();
    // The index that really worked becomes the selected one, so when a fallback succeeded the next
    // install begins with it.
    if (kind == Kind::kInstall) {
      policy.selected_source_id = source_id;
      policy.last_install_source_id = source_id;
      policy.selected_index_url = index_url;
      policy.selection_reason = "successful-install";
    } else if (kind == Kind::kLock) {
      policy.canonical_source_id = source_id;
      policy.last_lock_source_id = source_id;
      policy.canonical_index_url = index_url;
    }
    return;
  }
  policy.last_failure_at = now;
  policy.last_failure_class = failure_class;
  // The selected index stays as it is after a failed install; the failure count in the health
  // state is what moves later installs away.
  if (kind == Kind::kInstall) policy.last_install_source_id = source_id;
}

// Choosing and recording both find the policy file through this function, so a caller should pass
// the same `base_dir` and `workspace` to both.
std::optional<std::filesystem::path> package_command_host_dir(
    const std::string& base_dir, const std::optional<std::string>& workspace) {
  if (auto venv = workspace_existing_venv(workspace)) return venv;
  return normalize_session_scratch_dir(base_dir);
}

namespace {

std::optional<std::filesystem::path> health_path(const PackageIndexSettings& settings) {
  return settings.health_path ? settings.health_path : global_index_health_path();
}

std::string fingerprint(const PackageIndexSettings& settings) {
  return settings.fingerprint ? *settings.fingerprint : network_fingerprint_hash();
}

}  // namespace

std::optional<PythonPackageCommandPolicy> resolve_python_package_policy(
    const PackageIndexSettings& settings, const std::string& base_dir,
    const std::optional<std::string>& workspace, Kind kind, bool concurrent_probes,
    std::stop_token stop) {
  // Answered before any path is worked out, since a runtime exec needs no index.
  if (kind == Kind::kRuntimeExec) return PythonPackageCommandPolicy{.kind = Kind::kRuntimeExec};
  if (settings.candidates.empty()) return std::nullopt;

  const auto host_dir = package_command_host_dir(base_dir, workspace);
  const auto policy_path =
      host_dir ? std::optional(workspace_index_policy_path(*host_dir)) : std::nullopt;
  const auto health_file = health_path(settings);

  auto stored_health = health_file ? read_health_state_file(*health_file) : std::nullopt;
  auto stored_policy = policy_path ? read_workspace_index_policy(*policy_path) : std::nullopt;
  // A state measured under another fingerprint is replaced by a fresh one, which has no probe time
  // and therefore fails the freshness test below and is probed.
  GlobalIndexHealthState health =
      health_for_selection(std::move(stored_health), settings.candidates, fingerprint(settings));
  WorkspaceIndexPolicyState policy = policy_or_fresh(std::move(stored_policy));

  // With a probe at 1000, the health still counts as fresh at 87400 (age 86400) and is probed
  // again at 87401.
  if (!health_is_fresh(health, *settings.clock)) {
    base::HttpClient client = make_probe_client(settings.probe);
    auto outcomes = probe_candidates(client, settings.candidates, settings.probe, *settings.clock,
                                     concurrent_probes, stop);
    // Must come before the outcomes are applied: a pass that was cut short could otherwise be
    // saved and taken for a full measurement until it expires.
    if (stop.stop_requested()) return std::nullopt;
    apply_probe_pass(health, outcomes, now_unix_secs(*settings.clock));
    // Saved before the choice is made, so the measurements are kept even if no index can be
    // chosen. A failed write does not stop the command; the choice goes on with the state in
    // memory.
    if (health_file) (void)write_health_state_file(*health_file, health);
  }

  // Changes `policy`, so it has to run before the write below. Without a result the policy file is
  // left alone.
  auto result = resolve_python_package_policy_from_state(kind, health, policy, settings.candidates);
  if (!result) return std::nullopt;
  if (policy_path) (void)write_workspace_index_policy(*policy_path, policy);
  return result;
}

std::optional<PythonPackageCommandPolicy> resolve_python_package_process_policy(
    const PackageIndexSettings& settings, const std::string& base_dir,
    const std::optional<std::string>& workspace, std::string_view program,
    const std::vector<std::string>& args, std::stop_token stop) {
  auto kind = classify_python_package_process(program, args);
  if (!kind) return std::nullopt;
  return resolve_python_package_policy(settings, base_dir, workspace, *kind, false,
                                       std::move(stop));
}

void record_python_package_command_result(const PackageIndexSettings& settings,
                                          const std::string& base_dir,
                                          const std::optional<std::string>& workspace, Kind kind,
                                          const std::string& source_id,
                                          const std::string& index_url, bool success,
                                          const std::optional<std::string>& failure_class) {
  // Read once, so both files carry the same time for one attempt.
  const std::uint64_t now = now_unix_secs(*settings.clock);
  if (const auto health_file = health_path(settings)) {
    // Recording leaves the probe time alone. If it starts from a fresh state, the next selection
    // therefore still probes.
    GlobalIndexHealthState health = health_for_recording(
        read_health_state_file(*health_file), settings.candidates, fingerprint(settings));
    record_outcome_in_health(health, source_id, index_url, success, failure_class, now);
    (void)write_health_state_file(*health_file, health);
  }
  const auto host_dir = package_command_host_dir(base_dir, workspace);
  if (!host_dir) return;
  const auto policy_path = workspace_index_policy_path(*host_dir);
  // Read again rather than carried over from the choice, so the outcome is added to what the
  // choice saved.
  WorkspaceIndexPolicyState policy = policy_or_fresh(read_workspace_index_policy(policy_path));
  record_outcome_in_policy(policy, kind, source_id, index_url, success, failure_class, now);
  (void)write_workspace_index_policy(policy_path, policy);
}

namespace {

// Holds no mutable state of its own: what is learned lives in the two files, and the calls share
// only the constant settings.
class PackageIndexChooser final : public process::PackageIndexService {
 public:
  explicit PackageIndexChooser(PackageIndexSettings settings) : settings_(std::move(settings)) {}

  std::optional<Kind> classify_python_package_process(
      std::string_view program, const std::vector<std::string>& args) const override {
    // The namespace must be spelled out, because the unqualified name would find this member and
    // call it without end.
    return python_runtime::classify_python_package_process(program, args);
  }

  std::optional<PythonPackageCommandPolicy> resolve_python_package_policy(
      const std::string& base_dir, const std::optional<std::string>& workspace, Kind kind,
      std::stop_token stop) override {
    return python_runtime::resolve_python_package_policy(settings_, base_dir, workspace, kind, true,
                                                         std::move(stop));
  }

  std::optional<std::string> classify_uv_failure(std::string_view output) const override {
    return python_runtime::classify_uv_failure(output);
  }

  void record_python_package_command_result(
      const std::string& base_dir, const std::optional<std::string>& workspace, Kind kind,
      const std::string& source_id, const std::string& index_url, bool success,
      const std::optional<std::string>& failure_class) override {
    python_runtime::record_python_package_command_result(
        settings_, base_dir, workspace, kind, source_id, index_url, success, failure_class);
  }

 private:
  // The clock in here is a plain pointer, so an injected clock must outlive the service.
  const PackageIndexSettings settings_;
};

}  // namespace

std::shared_ptr<process::PackageIndexService> make_package_index_service(
    PackageIndexSettings settings) {
  return std::make_shared<PackageIndexChooser>(std::move(settings));
}

}  // namespace tessaron::tools::python_runtime
