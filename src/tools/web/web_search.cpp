/*
 * Answers a query with a plain-text report of web results, taken from an HTML results page or,
 * failing that, from a JSON answer service. The tool's execute step checks and clamps the
 * arguments, starts a deadline watch, and hands the matching stop token to a short-lived search
 * object that makes both requests under it. Failures travel up as plain message strings, and only
 * execute turns them into coded error results. A finished run is formatted first and cut to size
 * last.
 */
#include "tools/web/web_search.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/cancel.h"
#include "base/deadline.h"
#include "base/encoding.h"
#include "base/json_errors.h"
#include "base/text.h"
#include "tools/util/truncate.h"
#include "tools/web/html_text.h"

namespace tessaron::tools::web {
namespace {

// Bounds the report text that is kept; the truncation note is added after the cut, so a capped
// report can end up slightly longer than this.
constexpr std::size_t kReportCap = 51200;
constexpr std::uint64_t kDefaultResults = 5;
constexpr std::uint64_t kSearchTimeoutMs = 12000;

ToolResult search_error(std::string_view code, std::string_view message) {
  return ToolResult::error(std::string(code) + ": " + std::string(message));
}

// The `charset` parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // Whatever precedes the first semicolon is the media type and is skipped. For `text/html;
  // charset="utf-8"`, semi is 9, the parameter splits at its equals sign, and the unquoted result
  // is utf-8. The first charset parameter wins, even when its value is empty.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    auto eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = base::trim_unicode(param.substr(0, eq));
      std::string_view value = base::trim_unicode(param.substr(eq + 1));
      if (base::ascii_iequals(name, "charset")) {
        // The size check keeps a value that is one lone quote from counting as both the opening
        // and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
      }
    }
    // `next` is an offset into `rest`, which starts one past `semi`, so it is shifted back to an
    // index in the whole value: in "a;b=1;charset=x", semi 1 and next 3 give 5, the second
    // semicolon.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

// One search: both attempts under the call's stop token.
class Search {
 public:
  // Client and options are held by reference, so both must outlive this object; execute keeps it
  // only for one expression.
  Search(const base::HttpClient& client, const WebSearchOptions& options, std::stop_token stop)
      : client_(client), options_(options), stop_(std::move(stop)) {}

  // A failure text, or the response of a GET of `url`.
  struct Got {
    int status = 0;
    std::string content_type{};
    std::string body{};
  };
  // Only transport failures become errors here. A status outside 200-299 comes back as a success
  // with an empty type and body, so that each caller can word its own HTTP error.
  base::Result<Got> get(const std::string& url) const {
    base::HttpStream stream =
        client_.stream({.url = url,
                        .headers = {{"User-Agent", "tessaron-tools/web-search"}},
                        .method = base::HttpMethod::kGet,
                        .max_redirects = 10});
    if (auto head = stream.wait_head(stop_); !head) return base::Err(head.error().message);
    Got got{.status = stream.status()};
    if (got.status < 200 || got.status > 299) return got;
    if (auto type = stream.headers().first("content-type")) got.content_type = std::string(*type);
    auto body = stream.read_all(SIZE_MAX, stop_);
    if (!body) return base::Err(body.error().message);
    got.body = std::move(*body);
    return got;
  }

  // `encoded` goes into the URL as it is, so it must already be percent-encoded; run does that
  // once for both attempts.
  base::Result<std::vector<SearchResult>> html(const std::string& encoded, std::size_t max) const {
    auto got = get(options_.html_endpoint + "?q=" + encoded);
    if (!got) return base::Err(got.error());
    if (got->status < 200 || got->status > 299) {
      return base::Err("DDG HTML returned HTTP " + std::to_string(got->status));
    }
    // A missing charset gives an empty label; when no encoding is found for a label, the body is
    // read as UTF-8.
    auto encoding = base::encoding_for_label(charset_of(got->content_type));
    std::string body = base::decode_as(got->body, encoding.value_or("UTF-8"));
    // Checked after the status test because a challenge can come with a success status, and before
    // parsing so that the fallback note names the challenge as a failure rather than reporting an
    // empty page.
    if (contains_bot_challenge(body))
      return base::Err(std::string("DDG returned bot challenge page"));
    return parse_ddg_html_results(body, max, options_.site);
  }

  base::Result<std::vector<SearchResult>> instant(const std::string& encoded,
                                                  std::size_t max) const {
    auto got =
        get(options_.instant_endpoint + "?q=" + encoded + "&format=json&no_html=1&skip_disambig=1");
    if (!got) return base::Err(got.error());
    if (got->status < 200 || got->status > 299) {
      return base::Err("DDG Instant Answer returned HTTP " + std::to_string(got->status));
    }
    auto payload = read_instant_answer(got->body);
    if (!payload) return base::Err("error decoding response body: " + payload.error());
    return parse_instant_answer_results(*payload, max);
  }

  // An empty first page leads to the second attempt just as a failure does, with a different note.
  // If the second attempt fails too, its error alone is returned and the note about the first is
  // dropped. An empty second answer is still a success and is reported as no results.
  base::Result<SearchRun> run(std::string_view query, std::size_t max) const {
    const std::string encoded = urlencoding_encode(query);
    std::vector<std::string> notes;
    auto first = html(encoded, max);
    if (first && !first->empty()) return SearchRun{"html", std::move(*first), {}};
    if (first) {
      notes.emplace_back(
          "DDG HTML backend returned no results; switched to Instant Answer backend.");
    } else {
      notes.push_back("DDG HTML backend failed: " + first.error() +
                      ". Switched to Instant Answer backend.");
    }
    auto second = instant(encoded, max);
    if (!second) return base::Err(second.error());
    return SearchRun{"instant_answer", std::move(*second), std::move(notes)};
  }

 private:
  const base::HttpClient& client_;
  const WebSearchOptions& options_;
  std::stop_token stop_;
};

// A missing or unreadable value silently gives the fallback instead of an error; the range is left
// to the caller to enforce.
std::uint64_t count_argument(const nlohmann::json& args, std::string_view key,
                             std::uint64_t fallback) {
  const nlohmann::json* v = args.is_object() ? base::find_member(args, key) : nullptr;
  if (v == nullptr) return fallback;
  auto n = base::read_u64(*v);
  return n ? *n : fallback;
}

}  // namespace

bool contains_bot_challenge(std::string_view body) {
  return body.find("anomaly-modal") != std::string_view::npos ||
         body.find("anomaly.js") != std::string_view::npos ||
         body.find("Unfortunately, bots use DuckDuckGo too") != std::string_view::npos;
}

std::string format_search_report(const SearchRun& run, std::string_view query) {
  std::string out = "Provider: duckduckgo\nSource: " + run.source +
                    "\nQuery: " + std::string(query) +
                    "\nResults: " + std::to_string(run.results.size()) + "\n";
  if (!run.notes.empty()) {
    out += "\nNotes:\n";
    for (const auto& note : run.notes) out += "- " + note + "\n";
  }
  // Comes after the notes, so an empty report still explains why the backend was switched.
  if (run.results.empty()) {
    out += "\nNo results found.\n";
    return out;
  }
  for (std::size_t i = 0; i < run.results.size(); ++i) {
    const auto& r = run.results[i];
    out += "\n" + std::to_string(i + 1) + ". " + r.title + "\n   URL: " + r.url + "\n";
    if (!r.snippet.empty()) out += "   Snippet: " + r.snippet + "\n";
  }
  return out;
}

std::string cap_search_report(std::string report) {
  if (report.size() <= kReportCap) return report;
  // `kept` is a view into `report`, so it is copied out before `report` goes away. The size in the
  // note is that of the kept part, not of the full report.
  std::string_view kept = util::cut_at_line_boundary(report, kReportCap);
  return std::string(kept) + "\n\n[Truncated: showing " + util::format_size(kept.size()) +
         " of full output]";
}

// `options` has been moved from by the time the client is built, so the certificate path is read
// from the member. This relies on `options_` being declared before `client_`.
WebSearchTool::WebSearchTool(WebSearchOptions options)
    : options_(std::move(options)), client_(base::HttpClientOptions{.ca_file = options_.ca_file}) {}

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const {
  return "Search the web via DuckDuckGo and return ranked results (title, URL, snippet). Use this "
         "tool for discovery, then use web_fetch to read specific pages in detail. Default: 5 "
         "results, max: 20.";
}

// The bounds are not part of the schema; execute clamps out-of-range numbers instead of rejecting
// them.
nlohmann::json WebSearchTool::parameters() const {
  return {
      {"type", "object"},
      {"required", {"query"}},
      {"properties",
       {
           {"query", {{"type", "string"}, {"description", "Search query text"}}},
           {"max_results",
            {{"type", "number"},
             {"description", "Maximum number of results to return (default: 5, max: 20)"}}},
           {"timeout_ms",
            {{"type", "number"},
             {"description", "Request timeout in milliseconds (default: 12000)"}}},
       }},
  };
}

std::optional<std::string> WebSearchTool::prompt_snippet() const {
  return "Use web_search to find relevant web pages, then use web_fetch to read specific pages in "
         "detail.";
}

std::optional<std::vector<std::string>> WebSearchTool::prompt_guidelines() const {
  return std::vector<std::string>{
      "web_search returns a list of titles, URLs, and snippets \u2014 use it for discovery",
      "To read the full content of a search result, call web_fetch with the URL",
      "Keep queries concise and specific for better results",
      "Search provider is DuckDuckGo; results may vary from other search engines",
  };
}

ToolResult WebSearchTool::execute(const nlohmann::json& arguments, const ToolContext&) const {
  const nlohmann::json* q = arguments.is_object() ? base::find_member(arguments, "query") : nullptr;
  std::string_view query;
  // The view points into the string inside `arguments`, which outlives the call. A query that is
  // absent, not a string or only whitespace stays empty and is refused below.
  if (q != nullptr && q->is_string()) query = base::trim_unicode(q->get_ref<const std::string&>());
  if (query.empty()) return search_error("WS_INVALID_PARAMS", "Missing required parameter: query");

  // Asking for 0 results gives 1, and asking for 50 gives 20.
  const auto max_results = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(count_argument(arguments, "max_results", kDefaultResults), 1, 20));
  // One budget for both attempts together: 500 becomes 1000 ms and 300000 becomes 120000 ms.
  const std::uint64_t timeout_ms = std::clamp<std::uint64_t>(
      count_argument(arguments, "timeout_ms", kSearchTimeoutMs), 1000, 120000);

  base::ChildStopSource stop;
  base::DeadlineWatch watch(*options_.clock, std::chrono::milliseconds(timeout_ms), stop.source());
  try {
    auto run = Search(client_, options_, stop.get_token()).run(query, max_results);
    // A search that ended on its own before the deadline stands.
    if (!watch.disarm() || stop.stop_requested()) {
      return search_error("WS_TIMEOUT",
                          "Search timed out after " + std::to_string(timeout_ms) + "ms");
    }
    if (!run) return search_error("WS_SEARCH_FAILED", "Search failed: " + run.error());
    return ToolResult::text(cap_search_report(format_search_report(*run, query)));
  } catch (const std::exception& e) {
    // Exceptions end as the same error result as an ordinary failed search, so those derived from
    // std::exception do not reach the caller.
    return search_error("WS_SEARCH_FAILED", std::string("Search failed: ") + e.what());
  }
}

}  // namespace tessaron::tools::web
