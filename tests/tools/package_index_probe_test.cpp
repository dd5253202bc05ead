// Probing package indexes against loopback servers, link finding and
// resolution, condensing outcomes, and the ranking of candidates.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/loopback_server.h"
#include "tools/python_runtime/index_probe.h"
#include "tools/python_runtime/uri_reference.h"

namespace tessaron::tools::python_runtime {
namespace package_index_probe_test {

using test::LoopbackServer;
using test::Reply;

// The base has a path parameter and a query on purpose. Merging drops its last segment, d;p, and
// its query, so ../g becomes /b/c/../g and then /b/g. Steps above the root are discarded. Dot
// segments are removed from the path only, never from a query or fragment.
TEST(UriReferenceTest, ResolvesTheStandardExamples) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http://a/b/c/g"},  // the non-strict form
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_uri_reference(base, reference), expected) << reference;
  }
  // A base without a scheme cannot give an absolute URL, so the result is nullopt rather than a
  // relative path.
  EXPECT_EQ(resolve_uri_reference("/relative/base", "g"), std::nullopt);
  EXPECT_EQ(resolve_uri_reference("http://a/b", "1bad:x"), std::nullopt);  // no valid scheme
}

// The finder returns the first link whose path ends in a distribution suffix, exactly as written:
// fragment and query stay on it and nothing is resolved. A query does not hide the suffix, as
// a.zip?x=1 shows. Both quote styles work.
TEST(PackageIndexProbeTest, FirstDistributionHref) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<a href=\"../../packages/ab/pip-24.0-py3-none-any.whl#sha256=00\">x</a>",
       "../../packages/ab/pip-24.0-py3-none-any.whl#sha256=00"},
      {"<a href='x.tar.gz'>a</a><a href='y.whl'>b</a>", "x.tar.gz"},
      {"<a href=\"a.zip?x=1\">", "a.zip?x=1"},
      {"<a href=\"page.html\"><a HREF=\"A.whl\">", std::nullopt},  // case-sensitive
      {"<a href=\"a.WHL\">", std::nullopt},
      {"no links", std::nullopt},
  };
  for (const auto& [page, expected] : cases) {
    EXPECT_EQ(first_distribution_href(page), expected) << page;
  }
}

// One index is probed through several pages. Their outcomes are condensed into one, which is then
// written into the index's health record.
TEST(PackageIndexProbeTest, SummarizeAndApply) {
  const std::vector<ProbeOutcome> pages = {
      {.ttfb_ms = 10, .total_ms = 20, .download_signal_ms = 9, .http_status = 200},
      {.ttfb_ms = 11, .total_ms = 30, .http_status = 203},
      {.ttfb_ms = std::numeric_limits<std::uint64_t>::max(),
       .total_ms = 1,
       .download_signal_ms = 4},
  };
  ProbeOutcome summary = summarize_probe_outcomes(pages, {"not-found"});
  // The sum of the three times does not fit in 64 bits, so adding them up directly would wrap. The
  // largest value divides evenly by 3, and 10 + 11 adds 21 / 3 = 7.
  EXPECT_EQ(summary.ttfb_ms, (std::numeric_limits<std::uint64_t>::max() / 3) + 7);
  // (20 + 30 + 1) / 3 = 17.
  EXPECT_EQ(summary.total_ms, 17u);
  // The page without a download time does not void the signal. The value is not the mean of the
  // two that have one, which would be 13 / 2 = 6.
  EXPECT_EQ(summary.download_signal_ms, 4u);
  // The status is that of the first measured page, not of the later 203.
  EXPECT_EQ(summary.http_status, 200);
  // One measured page is enough for success, and the failure of another page is then dropped.
  EXPECT_EQ(summary.failure_class, std::nullopt);

  // With no measured page the first failure names the class, so dns is lost here. Times and status
  // stay unset.
  EXPECT_EQ(summarize_probe_outcomes({}, {"timeout", "dns"}),
            ProbeOutcome{.failure_class = "timeout"});
  EXPECT_EQ(summarize_probe_outcomes({}, {}), ProbeOutcome{});

  SourceHealthRecord record{.id = "a", .last_total_ms = 5, .consecutive_failures = 3};
  // A good probe wipes the three earlier failures and replaces the old total of 5 with 17.
  apply_probe_outcome(record, summary, 100);
  EXPECT_EQ(record.last_probe_status, "success");
  EXPECT_EQ(record.last_success_at, 100u);
  EXPECT_EQ(record.consecutive_failures, 0u);
  EXPECT_EQ(record.last_total_ms, 17u);

  // A failed probe does not raise the consecutive count, which stays at 0. It lowers the rank
  // through the status and the missing times instead.
  apply_probe_outcome(record, {.failure_class = "dns"}, 200);
  EXPECT_EQ(record.last_probe_status, "network-error");
  EXPECT_EQ(record.last_failure_at, 200u);
  EXPECT_EQ(record.last_failure_class, "dns");
  EXPECT_EQ(record.last_success_at, 100u);  // a failed probe leaves these
  EXPECT_EQ(record.consecutive_failures, 0u);
  EXPECT_EQ(record.last_total_ms, std::nullopt);  // and clears the times

  // A server that answered with an error is kept apart from one that could not be reached, hence
  // the other status text.
  apply_probe_outcome(record, {.failure_class = "not-found", .http_status = 404}, 300);
  EXPECT_EQ(record.last_probe_status, "http-error");
}

// Builds a record with only the fields that scoring reads. The failure count stays 0 unless a test
// sets it afterwards.
SourceHealthRecord measured(std::string id, std::optional<std::uint64_t> total,
                            std::optional<std::uint64_t> signal, std::string status = "success") {
  return {.id = std::move(id),
          .last_probe_status = std::move(status),
          .last_total_ms = total,
          .last_download_signal_ms = signal};
}

std::vector<std::string> ids(const std::vector<PackageIndexCandidate>& ranked) {
  std::vector<std::string> out;
  for (const auto& c : ranked) out.push_back(c.id);
  return out;
}

TEST(PackageIndexRankingTest, ScoreAndOrder) {
  // 10000 - 320 - 90 / 2 = 9635: the download time counts half.
  EXPECT_EQ(health_score(measured("a", 320, 90)), 9635);
  EXPECT_EQ(health_score(measured("a", std::nullopt, std::nullopt, "network-error")),
            -6000);  // -3000 - 1000 - 2000
  SourceHealthRecord failing = measured("a", std::nullopt, std::nullopt, "network-error");
  failing.consecutive_failures = 1;
  // One failure costs 1000 on top of the -6000 above.
  EXPECT_EQ(health_score(failing), -7000);
  // Both times are capped, together at 15000, so the largest values cannot overflow the score. The
  // failure count is not capped: multiplied by 1000 it needs more than 32 bits, and the result is
  // -4294967300000.
  SourceHealthRecord huge = measured("a", std::numeric_limits<std::uint64_t>::max(),
                                     std::numeric_limits<std::uint64_t>::max());
  huge.consecutive_failures = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(health_score(huge), 10000 - 5000 - 10000 - 1000LL * 4294967295LL);

  std::vector<PackageIndexCandidate> candidates = {
      {.id = "X", .index_url = "https://x", .priority = 2},
      {.id = "Y", .index_url = "https://y", .priority = 1},
      {.id = "Z", .index_url = "https://z", .priority = 0},
  };
  // Equal scores; the 150 ms window makes the order depend on the walk.
  const auto x = measured("X", 0, 400), y = measured("Y", 100, 200), z = measured("Z", 200, 0);
  // All three score 9800. Y beats X and Z beats Y by priority, being 100 ms apart, but X beats Z
  // by latency at 200 ms. That is a cycle, so no consistent order exists and a standard sort must
  // not be given this comparison. Inserting from the back gives Y, X, and then Z stops behind X.
  EXPECT_EQ(ids(ranked_candidates({x, y, z}, candidates)),
            (std::vector<std::string>{"Y", "X", "Z"}));
  // The same records in another input order: Z goes behind X, then Y is compared with Z first,
  // loses by priority and stays last.
  EXPECT_EQ(ids(ranked_candidates({x, z, y}, candidates)),
            (std::vector<std::string>{"X", "Z", "Y"}));

  // Equal score: 150 ms apart goes by priority, 151 ms by latency.
  auto pair = [&](std::uint64_t slow_total) {
    // Same score: the slower one has the smaller download term.
    auto fast = measured("X", 100, 2 * (slow_total - 100) + 100);
    // For a slow total of 250, the fast record scores 10000 - 100 - 400 / 2 = 9700 and this one
    // 10000 - 250 - 100 / 2 = 9700. The tie holds for every total, so only the gap between the
    // totals decides.
    auto slow = measured("Z", slow_total, 100);
    return ids(ranked_candidates({fast, slow}, candidates));
  };
  // The gap is 150, still inside the window, so Z wins with priority 0 against 2. One more
  // millisecond below and the faster X wins.
  EXPECT_EQ(pair(250), (std::vector<std::string>{"Z", "X"}));
  EXPECT_EQ(pair(251), (std::vector<std::string>{"X", "Z"}));

  // Records without a candidate are left out, and the ranked entry carries
  // the candidate's current data; higher scores come first.
  auto ranked = ranked_candidates(
      {measured("gone", 1, 1), measured("Z", 900, 900), measured("Y", 10, 10)}, candidates);
  // Y scores 9985 and Z 8650, so the score decides although Z has the better priority. The record
  // without a candidate would have come first with 9999.
  ASSERT_EQ(ids(ranked), (std::vector<std::string>{"Y", "Z"}));
  // The record was built without a URL, so this one can only come from the candidate.
  EXPECT_EQ(ranked[0].index_url, "https://y");
}

// A page that links one wheel two levels up, as the real indexes do.
Reply index_page() {
  // From /simple/pip/ the link resolves to /packages/aa/bb/ on the same server. The fragment after
  // it lets a test check that it is not sent.
  return {.pieces = {"<html><a href=\"../../packages/aa/bb/pip-24.0-py3-none-any.whl"
                     "#sha256=0123\">pip-24.0</a></html>"}};
}

ProbeSettings quick_settings(std::string ca_file = "") {
  // Generous: a loaded machine can take a while over a TLS handshake.
  return {.connect_timeout = std::chrono::milliseconds(5000),
          .total_timeout = std::chrono::milliseconds(8000),
          .ca_file = std::move(ca_file)};
}

// Probes one index with a client of its own, so no connection is carried over between calls. The
// real clock is used because the times are measured, and the default stop token never stops.
ProbeOutcome probe(const std::string& index_url, const ProbeSettings& settings) {
  base::HttpClient client = make_probe_client(settings);
  return probe_single_index(client, {.id = "t", .index_url = index_url}, settings,
                            base::real_clock(), {});
}

// One probe reads three project pages in turn and, after each, asks for the first bytes of the
// file it links. The replies are queued alternately to fit that order.
TEST(PackageIndexProbeTest, MeasuresPagesAndRangeRequests) {
  LoopbackServer server;
  for (int i = 0; i < 3; ++i) {
    server.push(index_page());
    server.push({.status = 206, .pieces = {std::string(64, 'w')}});
  }
  // The doubled slash at the end must not reach the server. The targets checked below have exactly
  // one between simple and the project.
  ProbeOutcome outcome = probe(server.url("/simple//"), quick_settings());
  EXPECT_EQ(outcome.failure_class, std::nullopt);
  EXPECT_EQ(outcome.http_status, 200);
  EXPECT_TRUE(outcome.ttfb_ms && outcome.total_ms && outcome.download_signal_ms);
  // The first byte cannot arrive after the whole response, and averaging over the same pages keeps
  // that relation.
  EXPECT_LE(*outcome.ttfb_ms, *outcome.total_ms);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  const char* projects[] = {"pip", "packaging", "setuptools"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[2 * i].method, "GET");
    EXPECT_EQ(requests[2 * i].target, std::string("/simple/") + projects[i] + "/");
    EXPECT_TRUE(requests[2 * i].header_values("range").empty());
    // The relative link was resolved against the page's URL, and its fragment was removed before
    // the request.
    EXPECT_EQ(requests[2 * i + 1].target, "/packages/aa/bb/pip-24.0-py3-none-any.whl");
    // The range is inclusive, so 0-63 asks for 64 bytes, which is what the scripted reply holds.
    EXPECT_EQ(requests[2 * i + 1].header_values("range"), std::vector<std::string>{"bytes=0-63"});
  }
}

TEST(PackageIndexProbeTest, PageFailuresAndSignals) {
  const auto settings = quick_settings();
  {  // 404 everywhere: no measured page, the first failure's class.
    LoopbackServer server;
    for (int i = 0; i < 3; ++i) server.push({.status = 404, .pieces = {"no"}});
    // The full comparison shows that an answered but failed page adds no time and no status, only
    // its class.
    EXPECT_EQ(probe(server.url("/simple"), settings), ProbeOutcome{.failure_class = "not-found"});
  }
  {  // 429 once, then two pages: a success over the two; no link, no signal.
    LoopbackServer server;
    server.push({.status = 429});
    server.push({.status = 203, .pieces = {"<a href=\"page.html\">"}});
    server.push({.pieces = {"nothing"}});
    // The 429 uses up the first project, so the summary rests on the other two pages and takes its
    // status, 203, from the first of them.
    ProbeOutcome outcome = probe(server.url("/simple"), settings);
    EXPECT_EQ(outcome.failure_class, std::nullopt);
    EXPECT_EQ(outcome.http_status, 203);
    EXPECT_EQ(outcome.download_signal_ms, std::nullopt);
  }
  {  // Range ignored (200 with a huge body) is a signal, and the body is
     // never read; 416 is none.
    LoopbackServer server;
    server.push(index_page());
    // The reply declares 100 MiB, sends 256 KiB and then stalls. Code that waited for the body
    // would run into the total time-out instead of reporting a signal.
    server.push({.status = 200,
                 .pieces = {std::string(256 * 1024, 'x')},
                 .framing = Reply::Framing::kLength,
                 .declared_length = 100u << 20,
                 .end = Reply::End::kStall});
    // This 500 is the second project's page, so no download follows it and the next queued reply
    // is already the third page.
    server.push({.status = 500});
    server.push(index_page());
    server.push({.status = 416});
    ProbeOutcome outcome = probe(server.url("/simple"), settings);
    EXPECT_TRUE(outcome.download_signal_ms.has_value());
    EXPECT_EQ(outcome.http_status, 200);
    // Lets the stalled reply end, so the server can shut down.
    server.release();
  }
  {  // Slow headers run into the time-out.
    LoopbackServer server;
    for (int i = 0; i < 3; ++i) server.push({.head_delay = std::chrono::seconds(5)});
    ProbeSettings quick = settings;
    // 150 ms against a delay of 5 seconds leaves a wide margin, so a slow machine does not change
    // the outcome.
    quick.total_timeout = std::chrono::milliseconds(150);
    EXPECT_EQ(probe(server.url("/simple"), quick).failure_class, "timeout");
  }
  {  // A slow body too.
    LoopbackServer server;
    for (int i = 0; i < 3; ++i) {
      // Headers and the first piece arrive at once and only the second piece is late. The total
      // time-out therefore has to cover the body, not just the wait for headers.
      server.push({.pieces = {"a", "b"}, .piece_delay = std::chrono::seconds(5)});
    }
    ProbeSettings quick = settings;
    quick.total_timeout = std::chrono::milliseconds(150);
    EXPECT_EQ(probe(server.url("/simple"), quick).failure_class, "timeout");
  }
}

TEST(PackageIndexProbeTest, TransportClasses) {
  std::string closed_url;
  {
    // The server only lends its port. Once it is destroyed nothing listens there, and the
    // connection is refused.
    LoopbackServer server;
    closed_url = server.url("/simple");
  }
  EXPECT_EQ(probe(closed_url, quick_settings()).failure_class, "connect");
  // The .invalid domain is reserved and never resolves, so this does not depend on the network the
  // test runs in.
  EXPECT_EQ(probe("http://x.invalid/simple", quick_settings()).failure_class, "dns");

  LoopbackServer tls({.tls = true});
  for (int i = 0; i < 3; ++i) {
    tls.push(index_page());
    tls.push({.status = 206});
  }
  // The server's certificate is accepted only through the CA file it provides. The queued replies
  // are all meant for this probe.
  ProbeOutcome trusted = probe(tls.url("/simple"), quick_settings(tls.ca_file()));
  EXPECT_EQ(trusted.failure_class, std::nullopt);
  EXPECT_TRUE(trusted.download_signal_ms.has_value());
  // Without that CA file the handshake fails before any request is sent, so no replies are needed
  // for it.
  EXPECT_EQ(probe(tls.url("/simple"), quick_settings()).failure_class, "tls");

  const std::pair<base::HttpCause, const char*> causes[] = {
      {base::HttpCause::kTimeout, "timeout"},
      {base::HttpCause::kDns, "dns"},
      {base::HttpCause::kTls, "tls"},
      {base::HttpCause::kConnect, "connect"},
      {base::HttpCause::kTooManyRedirects, "network"},
      {base::HttpCause::kRedirectRefused, "network"},
      {base::HttpCause::kBodyTooLarge, "network"},
      {base::HttpCause::kOther, "network"},
  };
  // Causes without a class of their own, such as redirect and size limits, fall under network. It
  // is one of the classes that count against an index.
  for (const auto& [cause, expected] : causes) {
    EXPECT_EQ(classify_transport_error({.message = "m", .cause = cause}), expected);
  }
  const std::pair<std::uint16_t, const char*> statuses[] = {
      {404, "not-found"}, {429, "rate-limit"}, {500, "server"},
      {599, "server"},    {403, "http"},       {301, "http"},
  };
  // 404 and 429 have their own classes, 500 to 599 are server, and the others shown, even a
  // redirect status, are http.
  for (const auto& [status, expected] : statuses) {
    EXPECT_EQ(classify_http_failure(status), expected);
  }
}

TEST(PackageIndexProbeTest, RedirectsOnlyToHttps) {
  LoopbackServer server;
  server.push({.status = 302, .headers = {{"Location", server.url("/elsewhere/")}}});
  server.push({.status = 302, .headers = {{"Location", server.url("/elsewhere/")}}});
  server.push({.status = 302, .headers = {{"Location", server.url("/elsewhere/")}}});
  // The loopback address is plain http, so each of the three redirects is refused. The result is
  // network, from the transport, and not http, which the status alone would give.
  EXPECT_EQ(probe(server.url("/simple"), quick_settings()).failure_class, "network");
  EXPECT_EQ(server.requests().size(), 3u);  // no hop followed to plain http
}

TEST(PackageIndexProbeTest, PassesRunConcurrentlyInCandidateOrder) {
  LoopbackServer slow, fast;
  for (int i = 0; i < 3; ++i) {
    // The slow server answers last, so results collected in order of completion would put fast
    // first. The checks below require the order of the candidates.
    slow.push({.status = 500, .head_delay = std::chrono::milliseconds(100)});
    fast.push({.pieces = {"plain"}});
  }
  std::vector<PackageIndexCandidate> candidates = {{.id = "slow", .index_url = slow.url("/s")},
                                                   {.id = "fast", .index_url = fast.url("/s")}};
  base::HttpClient client = make_probe_client(quick_settings());
  auto results =
      probe_candidates(client, candidates, quick_settings(), base::real_clock(), true, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "slow");
  EXPECT_EQ(results[0].second.failure_class, "server");
  EXPECT_EQ(results[1].first, "fast");
  // The pages hold no links, but reading them is enough for a measured result.
  EXPECT_EQ(results[1].second.http_status, 200);

  GlobalIndexHealthState state{.sources = {{.id = "fast"}, {.id = "other"}}};
  // Outcomes are matched to records by id. The record named other has no outcome and stays
  // untouched, while the probe time is set for the state as a whole.
  apply_probe_pass(state, results, 77);
  EXPECT_EQ(state.probed_at, 77u);
  EXPECT_EQ(state.sources[0].last_probe_status, "success");
  EXPECT_EQ(state.sources[1].last_probe_status, std::nullopt);
  EXPECT_EQ(state.sources.size(), 2u);  // the outcome without a record is dropped

  // A stop request ends a pass without waiting for the servers.
  LoopbackServer hanging;
  for (int i = 0; i < 3; ++i) hanging.push({.head_delay = std::chrono::seconds(30)});
  std::stop_source stop;
  stop.request_stop();
  ProbeSettings patient = quick_settings();
  // The time-out is as long as the server's delay, so only the stop request can end this pass
  // early.
  patient.total_timeout = std::chrono::seconds(30);
  auto stopped = probe_candidates(client, {{.id = "h", .index_url = hanging.url("/s")}}, patient,
                                  base::real_clock(), true, stop.get_token());
  // A stopped pass still returns an entry for its candidate. The size therefore does not tell a
  // caller whether the pass was complete.
  EXPECT_EQ(stopped.size(), 1u);
}

}  // namespace package_index_probe_test
}  // namespace tessaron::tools::python_runtime
