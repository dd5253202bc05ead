#pragma once

// The web_search tool: the search service's HTML results page first, its
// instant-answer API when the page fails or finds nothing (said in a note),
// the whole search under one time-out, a plain-text report capped at 51200
// bytes. Failures are error results "CODE: message" (WS_INVALID_PARAMS,
// WS_TIMEOUT, WS_SEARCH_FAILED).

#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/result.h"
#include "tools/tool.h"
#include "tools/web/search_results.h"

namespace tessaron::tools::web {

struct WebSearchOptions {
  const base::Clock* clock = &base::real_clock();
  std::string html_endpoint = "https://html.duckduckgo.com/html/";
  std::string instant_endpoint = "https://api.duckduckgo.com/";
  SearchSite site{};
  std::string ca_file{};  // see base::HttpClientOptions
};

// The outcome of a search that did not fail.
struct SearchRun {
  std::string source;  // "html" or "instant_answer"
  std::vector<SearchResult> results;
  std::vector<std::string> notes;
};

// The report of a run for `query`, before the cap.
std::string format_search_report(const SearchRun& run, std::string_view query);

// `report` cut to 51200 bytes (preferring a line end) with the note
// "[Truncated: showing {} of full output]"; unchanged when it fits.
std::string cap_search_report(std::string report);

// Whether a results page is the service's bot challenge.
bool contains_bot_challenge(std::string_view body);

class WebSearchTool final : public Tool {
 public:
  explicit WebSearchTool(WebSearchOptions options = {});

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  std::optional<std::string> prompt_snippet() const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  WebSearchOptions options_;
  base::HttpClient client_;
};

}  // namespace tessaron::tools::web
