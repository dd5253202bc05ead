#pragma once

// Measuring the package-index candidates: each candidate's simple-index pages
// of three well-known projects are requested and timed, and the first bytes
// of one distribution file linked from each page are asked for. A candidate's
// measurements become one ProbeOutcome, which is folded into its health
// record; ranked_candidates orders the candidates from the records.
//
// A probe pass shares one HTTP client: 1.5 s to connect and 4 s in all per
// request, certificates always verified, at most 10 redirects and only to
// https, proxies from the environment.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "tools/python_runtime/index_health.h"

namespace tessaron::tools::python_runtime {

// What probing one candidate measured.
struct ProbeOutcome {
  std::optional<std::uint64_t> ttfb_ms{};
  std::optional<std::uint64_t> total_ms{};
  std::optional<std::uint64_t> download_signal_ms{};
  std::optional<std::string> failure_class{};  // only when no page could be measured
  std::optional<std::uint16_t> http_status{};
  bool operator==(const ProbeOutcome&) const = default;
};

// How a probe pass reaches the network. Tests give a CA file and shorter
// time-outs.
struct ProbeSettings {
  std::chrono::milliseconds connect_timeout{1500};
  std::chrono::milliseconds total_timeout{4000};
  std::string ca_file{};  // empty: the system's trust store
};

// The client a probe pass shares.
base::HttpClient make_probe_client(const ProbeSettings& settings);

// "not-found" (404), "rate-limit" (429), "server" (500-599), else "http".
std::string classify_http_failure(std::uint16_t status);

// "timeout", "dns", "tls", "connect" from the failure's cause; everything
// else is "network".
std::string classify_transport_error(const base::HttpError& error);

// The first link to a wheel, sdist or zip in an index page (the text between
// the quotes of href="…", a "#…" digest included), or none.
std::optional<std::string> first_distribution_href(std::string_view page);

// Condenses the per-page outcomes (failure_class unset) and the failure
// classes met: means of the page times, the smallest download signal, the
// first status; with no measured page, only the first failure class.
ProbeOutcome summarize_probe_outcomes(const std::vector<ProbeOutcome>& pages,
                                      const std::vector<std::string>& failures);

// Folds `outcome` into `record` at Unix time `now` (seconds).
void apply_probe_outcome(SourceHealthRecord& record, const ProbeOutcome& outcome,
                         std::uint64_t now);

// Probes one candidate: three pages one after another, each with its range
// request. A stop request ends it early (the outcome is then meaningless).
ProbeOutcome probe_single_index(const base::HttpClient& client,
                                const PackageIndexCandidate& candidate,
                                const ProbeSettings& settings, const base::Clock& clock,
                                std::stop_token stop);

// Every candidate probed: one after another (`concurrent` false) or each on
// a thread of its own. Results come in candidate order.
std::vector<std::pair<std::string, ProbeOutcome>> probe_candidates(
    const base::HttpClient& client, const std::vector<PackageIndexCandidate>& candidates,
    const ProbeSettings& settings, const base::Clock& clock, bool concurrent, std::stop_token stop);

// Applies each outcome to the first record with its id (an outcome without
// a record is dropped) and stamps `probed_at`.
void apply_probe_pass(GlobalIndexHealthState& state,
                      const std::vector<std::pair<std::string, ProbeOutcome>>& outcomes,
                      std::uint64_t now);

// The candidates that have a record, best first (see the .cpp for the
// score and the order).
std::vector<PackageIndexCandidate> ranked_candidates(
    const std::vector<SourceHealthRecord>& records,
    const std::vector<PackageIndexCandidate>& candidates);

// The score ranked_candidates uses for one record (higher is better).
std::int64_t health_score(const SourceHealthRecord& record);

}  // namespace tessaron::tools::python_runtime
