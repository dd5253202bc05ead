#pragma once

// The state that the package-index choice rests on: the four built-in index
// candidates, the per-user health file (one record per candidate, shared by
// every workspace), the per-workspace policy file (which index a workspace
// settled on), the network fingerprint that ties stored health to the proxy
// set-up and machine it was measured on, and the 24-hour freshness rule.
//
// Both files are two-space pretty JSON with every member written in a fixed
// order (nulls included) and one line feed after the document. Reading is
// strict: invalid JSON, a repeated or missing required member or a value of
// the wrong type makes a file unreadable, which counts as absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "tools/process/package_index_service.h"

namespace tessaron::tools::python_runtime {

using process::PackageIndexCandidate;

// What one candidate has been measured to do.
struct SourceHealthRecord {
  std::string id{};
  std::string index_url{};
  std::string region_hint{};
  std::uint8_t priority = 0;
  std::optional<std::string> last_probe_status{};  // "success", "http-error", "network-error"
  std::optional<std::uint16_t> last_http_status{};
  std::optional<std::uint64_t> last_ttfb_ms{};
  std::optional<std::uint64_t> last_total_ms{};
  std::optional<std::uint64_t> last_download_signal_ms{};
  std::optional<std::uint64_t> last_success_at{};  // Unix seconds
  std::optional<std::uint64_t> last_failure_at{};  // Unix seconds
  std::optional<std::string> last_failure_class{};
  std::uint32_t consecutive_failures = 0;
  bool operator==(const SourceHealthRecord&) const = default;
};

// The health file.
struct GlobalIndexHealthState {
  std::uint32_t version = 1;
  std::string network_fingerprint_hash{};
  std::vector<std::string> probe_target_projects{};
  std::optional<std::uint64_t> probed_at{};  // Unix seconds of the last probe pass
  std::vector<SourceHealthRecord> sources{};
  bool operator==(const GlobalIndexHealthState&) const = default;
};

// The policy file of one runtime host directory.
struct WorkspaceIndexPolicyState {
  std::uint32_t version = 1;
  std::optional<std::string> canonical_source_id{};
  std::optional<std::string> canonical_index_url{};
  std::optional<std::string> selected_source_id{};
  std::optional<std::string> selected_index_url{};
  std::optional<std::string> selection_reason{};
  std::optional<std::string> last_lock_source_id{};
  std::optional<std::string> last_install_source_id{};
  std::optional<std::uint64_t> last_success_at{};
  std::optional<std::uint64_t> last_failure_at{};
  std::optional<std::string> last_failure_class{};
  bool operator==(const WorkspaceIndexPolicyState&) const = default;
};

// The projects whose pages a probe requests, in order.
inline constexpr std::string_view kProbeTargetProjects[] = {"pip", "packaging", "setuptools"};

// Health older than this many seconds is probed again.
inline constexpr std::uint64_t kHealthFreshSeconds = 86400;

// The built-in candidates, in their fixed order: tuna, ustc, aliyun, pypi.
std::vector<PackageIndexCandidate> default_public_index_candidates();

// A new state: version 1, `fingerprint`, the three probe projects, no
// probe time, one empty record per candidate in candidate order.
GlobalIndexHealthState fresh_global_index_health_state(
    const std::vector<PackageIndexCandidate>& candidates, std::string fingerprint);

// An empty record for `candidate` (optional members null, no failures).
SourceHealthRecord fresh_source_health_record(const PackageIndexCandidate& candidate);

// Appends a fresh record for every candidate whose id has none; existing
// records are left as they are.
void ensure_health_candidates(GlobalIndexHealthState& state,
                              const std::vector<PackageIndexCandidate>& candidates);

// A fresh policy: version 1, every other member null.
WorkspaceIndexPolicyState fresh_workspace_index_policy();

// --- Network fingerprint --------------------------------------------------

// The raw values the fingerprint is made of; none for a variable that is
// unset or a host name that cannot be read.
struct NetworkFingerprintInputs {
  std::optional<std::string> http_proxy{};
  std::optional<std::string> https_proxy{};
  std::optional<std::string> no_proxy{};
  std::optional<std::string> host_name{};
};

// 16 lower-case hex digits of SipHash-1-3 (zero keys) over each input
// followed by 0xFF; an input that is none or not valid UTF-8 adds only its
// 0xFF. Pure.
std::string network_fingerprint_hash(const NetworkFingerprintInputs& inputs);

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper-case names only) and the
// machine's host name, as they are now.
NetworkFingerprintInputs current_network_fingerprint_inputs();

// network_fingerprint_hash(current_network_fingerprint_inputs()).
std::string network_fingerprint_hash();

// --- Time -------------------------------------------------------------------

// Whole seconds since the Unix epoch on `clock`; 0 before the epoch.
std::uint64_t unix_seconds(const base::Clock& clock);

// Whether a state probed at `probed_at` is still fresh at `now` (both Unix
// seconds, `now` none when the clock reads before the epoch): present and at
// most kHealthFreshSeconds old; a future probe time counts as age 0.
bool health_is_fresh(std::optional<std::uint64_t> probed_at, std::optional<std::uint64_t> now);

// As above with `clock`'s time.
bool health_is_fresh(const GlobalIndexHealthState& state, const base::Clock& clock);

// --- Files ------------------------------------------------------------------

// <home>/.tessaron/pypi-index-health.json, or the file of that name in the
// private per-user temporary directory when there is no home; none when
// that directory fails its check too (the state then lives in memory only).
std::optional<std::filesystem::path> global_index_health_path();

// <host dir>/.tessaron/pypi-index-policy.json.
std::filesystem::path workspace_index_policy_path(const std::filesystem::path& runtime_host_dir);

// The file texts (pretty, member order fixed, one line feed at the end).
std::string health_state_text(const GlobalIndexHealthState& state);
std::string policy_state_text(const WorkspaceIndexPolicyState& state);

// Reading a file; none when it is missing or unreadable.
std::optional<GlobalIndexHealthState> read_health_state_file(const std::filesystem::path& path);
std::optional<WorkspaceIndexPolicyState> read_workspace_index_policy(
    const std::filesystem::path& path);

// Writing a file when its content changes (parents created). Callers ignore
// the error text.
base::Result<void, std::string> write_health_state_file(const std::filesystem::path& path,
                                                        const GlobalIndexHealthState& state);
// The policy file `path` (workspace_index_policy_path(H)) is written in
// H's state directory, which is opened from H without following a link
// ("failed to create parent dir: {H}/.tessaron is a symbolic link, not
// followed"): nothing is written through a link planted there.
base::Result<void, std::string> write_workspace_index_policy(
    const std::filesystem::path& path, const WorkspaceIndexPolicyState& state);

// The state a selection starts from: the file's when it is version 1 with
// exactly `fingerprint` (completed with the candidates), otherwise a fresh
// one (a missing or unreadable file included).
GlobalIndexHealthState health_for_selection(std::optional<GlobalIndexHealthState> stored,
                                            const std::vector<PackageIndexCandidate>& candidates,
                                            const std::string& fingerprint);

// The state a recording starts from: the file's whatever its version and
// fingerprint, else a fresh one; completed with the candidates.
GlobalIndexHealthState health_for_recording(std::optional<GlobalIndexHealthState> stored,
                                            const std::vector<PackageIndexCandidate>& candidates,
                                            const std::string& fingerprint);

// The policy a selection or recording starts from: the stored one when it
// is version 1, else a fresh one.
WorkspaceIndexPolicyState policy_or_fresh(std::optional<WorkspaceIndexPolicyState> stored);

}  // namespace tessaron::tools::python_runtime
