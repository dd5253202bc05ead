/*
 * Times package indexes over HTTP and turns the timings into a ranking. probe_candidates runs
 * probe_single_index for each candidate, which condenses its page measurements into one
 * ProbeOutcome. apply_probe_pass folds the outcomes into the health records, and ranked_candidates
 * works from those records alone, so probing touches no state and ranking needs no network. The
 * threads of a concurrent pass share the client, candidates, settings and clock, and each writes
 * its own result slot.
 */
#include "tools/python_runtime/index_probe.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "tools/python_runtime/uri_reference.h"

namespace tessaron::tools::python_runtime {
namespace {

// A project page is read whole; none comes near this.
constexpr std::size_t kMaxPageBytes = 64u << 20;
constexpr int kMaxRedirects = 10;

// Cuts to whole milliseconds, so 1.9 ms counts as 1; a negative difference gives 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t whole_ms_since(const base::Clock& clock, base::SteadyTime start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// Page and range requests are both built here, so each has a total time-out of its own rather than
// a share of one budget per candidate.
base::HttpRequest probe_request(std::string url, const ProbeSettings& settings) {
  base::HttpRequest request{.url = std::move(url),
                            .method = base::HttpMethod::kGet,
                            .connect_timeout = settings.connect_timeout,
                            .total_timeout = settings.total_timeout,
                            .max_redirects = kMaxRedirects};
  request.on_redirect = [](base::RedirectHop& hop) { return hop.to.starts_with("https://"); };
  return request;
}

// Trailing slashes go first, so "index" and "index//" both give "index/p/" for project "p". The
// closing slash matters: download_signal resolves the page's relative links against this URL, and
// without it they would replace the project segment.
std::string page_url(std::string_view index_url, std::string_view project) {
  while (index_url.ends_with('/')) index_url.remove_suffix(1);
  return std::string(index_url) + "/" + std::string(project) + "/";
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Clamped before the cast: 70000 becomes 65535, where the cast alone would wrap it to 4464.
std::uint16_t status_u16(int status) {
  return static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
}

// Milliseconds until a range request for the page's first distribution file
// is answered with a 2xx status; none without a link or such an answer. The
// body is never read: the stream is dropped once the head is in.
std::optional<std::uint64_t> download_signal(const base::HttpClient& client,
                                             const std::string& page, std::string_view body,
                                             const ProbeSettings& settings,
                                             const base::Clock& clock, std::stop_token stop) {
  auto href = first_distribution_href(body);
  if (!href) return std::nullopt;
  auto url = resolve_uri_reference(page, *href);
  if (!url) return std::nullopt;
  base::HttpRequest request = probe_request(std::move(*url), settings);
  // Both ends count, so this asks for 64 bytes. A server that ignores the range and answers 200
  // passes the check below just as a 206 does.
  request.headers.push_back({"Range", "bytes=0-63"});
  auto start = clock.now();
  base::HttpStream stream = client.stream(std::move(request));
  if (!stream.wait_head(stop) || !is_success(stream.status())) return std::nullopt;
  return whole_ms_since(clock, start);
}

// Entries of the ranking: the candidate and its two keys.
struct RankedEntry {
  // Points into the caller's candidate list, which must stay in place until ranked_candidates has
  // copied the entries out.
  const PackageIndexCandidate* candidate;
  std::int64_t score;
  std::uint64_t latency;
};

// Whether `a` sorts strictly before `b`. Latencies within 150 ms of each
// other count as equal and leave the order to the priority; so the relation
// is not transitive, and the sort below is fixed for that reason.
bool sorts_before(const RankedEntry& a, const RankedEntry& b) {
  if (a.score != b.score) return a.score > b.score;
  // Larger minus smaller, because the values are unsigned. With equal scores, latencies 100 and
  // 200 tie, 200 and 300 tie, yet 100 goes before 300, whose gap is 200.
  std::uint64_t gap = a.latency > b.latency ? a.latency - b.latency : b.latency - a.latency;
  if (gap > 150) return a.latency < b.latency;
  return a.candidate->priority < b.candidate->priority;
}

}  // namespace

base::HttpClient make_probe_client(const ProbeSettings& settings) {
  return base::HttpClient(base::HttpClientOptions{.ca_file = settings.ca_file});
}

std::string classify_http_failure(std::uint16_t status) {
  if (status == 404) return "not-found";
  if (status == 429) return "rate-limit";
  if (status >= 500 && status <= 599) return "server";
  return "http";
}

std::string classify_transport_error(const base::HttpError& error) {
  switch (error.cause) {
    case base::HttpCause::kTimeout:
      return "timeout";
    case base::HttpCause::kDns:
      return "dns";
    case base::HttpCause::kTls:
      return "tls";
    case base::HttpCause::kConnect:
      return "connect";
    default:
      return "network";
  }
}

std::optional<std::string> first_distribution_href(std::string_view page) {
  // Compiled once, at the first call, and then shared by the probing threads, which RE2 allows for
  // matching. The part after the extension runs up to the closing quote, so "a.zip#x=1" is taken
  // whole.
  static const re2::RE2 pattern(R"re(href=["']([^"']+\.(?:whl|tar\.gz|zip)[^"']*)["'])re");
  std::string href;
  if (!re2::RE2::PartialMatch(page, pattern, &href)) return std::nullopt;
  return href;
}

ProbeOutcome summarize_probe_outcomes(const std::vector<ProbeOutcome>& pages,
                                      const std::vector<std::string>& failures) {
  ProbeOutcome out;
  // Failure classes matter only when no page was measured: one good page leaves failure_class
  // unset, and apply_probe_outcome then counts the whole candidate as a success.
  if (pages.empty()) {
    if (!failures.empty()) out.failure_class = failures.front();
    return out;
  }
  // The mean, floor(sum / n), without a sum that could overflow:
  // sum(v / n) + sum(v % n) / n.
  const std::uint64_t n = pages.size();
  // For times 10, 11 and 12 the quotients by 3 add up to 3 + 3 + 4 = 10 and the remainders to 1 +
  // 2 + 0 = 3, which gives 10 + 3 / 3 = 11.
  std::uint64_t ttfb = 0, ttfb_rest = 0, total = 0, total_rest = 0;
  for (const auto& page : pages) {
    ttfb += page.ttfb_ms.value_or(0) / n;
    ttfb_rest += page.ttfb_ms.value_or(0) % n;
    total += page.total_ms.value_or(0) / n;
    total_rest += page.total_ms.value_or(0) % n;
    if (page.download_signal_ms &&
        (!out.download_signal_ms || *page.download_signal_ms < *out.download_signal_ms)) {
      out.download_signal_ms = page.download_signal_ms;
    }
    if (!out.http_status) out.http_status = page.http_status;
  }
  out.ttfb_ms = ttfb + ttfb_rest / n;
  out.total_ms = total + total_rest / n;
  return out;
}

void apply_probe_outcome(SourceHealthRecord& record, const ProbeOutcome& outcome,
                         std::uint64_t now) {
  // Copied on failure too: absent values erase the older measurements, so health_score then
  // charges its fixed amounts for missing ones.
  record.last_http_status = outcome.http_status;
  record.last_ttfb_ms = outcome.ttfb_ms;
  record.last_total_ms = outcome.total_ms;
  record.last_download_signal_ms = outcome.download_signal_ms;
  if (!outcome.failure_class) {
    record.last_probe_status = "success";
    record.last_success_at = now;
    record.last_failure_class.reset();
    record.consecutive_failures = 0;
    return;
  }
  bool http_error = outcome.http_status && *outcome.http_status >= 400;
  record.last_probe_status = http_error ? "http-error" : "network-error";
  record.last_failure_at = now;
  record.last_failure_class = outcome.failure_class;
}

ProbeOutcome probe_single_index(const base::HttpClient& client,
                                const PackageIndexCandidate& candidate,
                                const ProbeSettings& settings, const base::Clock& clock,
                                std::stop_token stop) {
  std::vector<ProbeOutcome> pages;
  std::vector<std::string> failures;
  for (std::string_view project : kProbeTargetProjects) {
    if (stop.stop_requested()) break;
    std::string url = page_url(candidate.index_url, project);
    auto start = clock.now();
    base::HttpStream stream = client.stream(probe_request(url, settings));
    if (auto head = stream.wait_head(stop); !head) {
      failures.push_back(classify_transport_error(head.error()));
      continue;
    }
    std::uint64_t ttfb = whole_ms_since(clock, start);
    int status = stream.status();
    if (!is_success(status)) {
      failures.push_back(classify_http_failure(status_u16(status)));
      continue;
    }
    auto body = stream.read_all(kMaxPageBytes, stop);
    if (!body) {
      failures.push_back(classify_transport_error(body.error()));
      continue;
    }
    std::uint64_t total = whole_ms_since(clock, start);
    // The page's total was taken above, so the time of the range request made here does not count
    // towards it.
    pages.push_back(
        {.ttfb_ms = ttfb,
         .total_ms = total,
         .download_signal_ms = download_signal(client, url, *body, settings, clock, stop),
         .http_status = status_u16(status)});
  }
  return summarize_probe_outcomes(pages, failures);
}

std::vector<std::pair<std::string, ProbeOutcome>> probe_candidates(
    const base::HttpClient& client, const std::vector<PackageIndexCandidate>& candidates,
    const ProbeSettings& settings, const base::Clock& clock, bool concurrent,
    std::stop_token stop) {
  std::vector<std::pair<std::string, ProbeOutcome>> results;
  results.reserve(candidates.size());
  // All slots exist before the first probe starts. The vector does not grow while threads write to
  // it, and each touches one element, so no lock is needed.
  for (const auto& candidate : candidates) results.emplace_back(candidate.id, ProbeOutcome{});
  if (!concurrent) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      results[i].second = probe_single_index(client, candidates[i], settings, clock, stop);
    }
    return results;
  }
  {
    std::vector<std::jthread> probes;
    probes.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // `i` is copied because the loop goes on changing it; the references hold because the
      // threads are joined before this function returns. The lambda takes no stop token, so a
      // jthread's own stop request does not reach it and only the caller's `stop` ends a probe
      // early.
      probes.emplace_back([&, i] {
        results[i].second = probe_single_index(client, candidates[i], settings, clock, stop);
      });
    }
  }  // joined here
  return results;
}

void apply_probe_pass(GlobalIndexHealthState& state,
                      const std::vector<std::pair<std::string, ProbeOutcome>>& outcomes,
                      std::uint64_t now) {
  for (const auto& [id, outcome] : outcomes) {
    auto record = std::find_if(state.sources.begin(), state.sources.end(),
                               [&](const SourceHealthRecord& r) { return r.id == id; });
    if (record != state.sources.end()) apply_probe_outcome(*record, outcome, now);
  }
  state.probed_at = now;
}

// A success with a 200 ms signal, an 800 ms total and no failures in a row scores 10000 - 100 -
// 800 = 9100. A network error with nothing measured starts at -3000 - 1000 - 2000 = -6000. The
// caps limit the signal's cost to 5000 and the total's to 10000, and keep the casts to signed in
// range.
std::int64_t health_score(const SourceHealthRecord& record) {
  std::int64_t score = 0;
  if (record.last_probe_status == "success") {
    score += 10000;
  } else if (record.last_probe_status == "http-error") {
    score -= 2000;
  } else if (record.last_probe_status == "network-error") {
    score -= 3000;
  }
  score -= 1000 * static_cast<std::int64_t>(record.consecutive_failures);
  score -= record.last_download_signal_ms
               ? static_cast<std::int64_t>(
                     std::min<std::uint64_t>(*record.last_download_signal_ms, 10000) / 2)
               : 1000;
  score -= record.last_total_ms
               ? static_cast<std::int64_t>(std::min<std::uint64_t>(*record.last_total_ms, 10000))
               : 2000;
  return score;
}

std::vector<PackageIndexCandidate> ranked_candidates(
    const std::vector<SourceHealthRecord>& records,
    const std::vector<PackageIndexCandidate>& candidates) {
  std::vector<RankedEntry> entries;
  for (const auto& record : records) {
    auto candidate =
        std::find_if(candidates.begin(), candidates.end(),
                     [&](const PackageIndexCandidate& c) { return c.id == record.id; });
    if (candidate == candidates.end()) continue;
    // Without a recorded total the latency is the largest signed value, so among equal scores such
    // an entry falls behind the measured ones.
    entries.push_back({.candidate = &*candidate,
                       .score = health_score(record),
                       .latency = record.last_total_ms.value_or(
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))});
  }
  // Insertion sort in walk order: each entry moves forward past every
  // earlier one it sorts strictly before, and stops at the first it does not.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    RankedEntry moving = entries[i];
    std::size_t j = i;
    while (j > 0 && sorts_before(moving, entries[j - 1])) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = moving;
  }
  std::vector<PackageIndexCandidate> ranked;
  ranked.reserve(entries.size());
  for (const auto& entry : entries) ranked.push_back(*entry.candidate);
  return ranked;
}

}  // namespace tessaron::tools::python_runtime
