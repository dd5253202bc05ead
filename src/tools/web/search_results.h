#pragma once

// The search service's answers turned into results for the web_search tool:
// the HTML results page, the instant-answer JSON payload and its items. Pure
// functions of their arguments; thread-safe; never throw (apart from
// std::bad_alloc).

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::tools::web {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;  // may be empty

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// Where the service's own links point.
struct SearchSite {
  std::string origin = "https://duckduckgo.com";  // "https://host", no trailing "/"
  std::string main_domain = "duckduckgo.com";     // lower case
};

// Addresses already listed in one list of results (compared byte for byte).
using SeenSet = std::set<std::string, std::less<>>;

// The results of a results page, at most `max_results`, in page order: every
// result link ("a" with the class result__a) gives its address (references
// decoded, trimmed, "//" and "/" completed with https and the site's origin,
// parsed as a URL, the service's "/l/?uddg=" redirect unwrapped), its title
// (tags and references out, one line) and the first result__snippet between
// it and the next link (the last link: the next 2000 bytes). A link without
// an address or a title, or with an address seen before, is skipped.
std::vector<SearchResult> parse_ddg_html_results(std::string_view html, std::size_t max_results,
                                                 const SearchSite& site = {});

// Adds the result of one instant-answer item when there is room, `first_url`
// is present and not blank (trimmed), `text` is present and does not clean
// to nothing, and the address is not in `seen`. The title is the cleaned
// text before its first " - " (or all of it).
void push_instant_item(const std::optional<std::string>& first_url,
                       const std::optional<std::string>& text, std::vector<SearchResult>& results,
                       SeenSet& seen, std::size_t max_results);

// The instant-answer payload's members that are read.
struct InstantItem {
  std::optional<std::string> first_url;  // FirstURL
  std::optional<std::string> text;       // Text
};
struct RelatedTopic {
  std::optional<std::string> first_url;
  std::optional<std::string> text;
  std::optional<std::vector<InstantItem>> topics;  // present: a group
};
struct InstantAnswerPayload {
  std::optional<std::string> heading;        // Heading
  std::optional<std::string> abstract_url;   // AbstractURL
  std::optional<std::string> abstract_text;  // AbstractText
  std::vector<InstantItem> results;          // Results
  std::vector<RelatedTopic> related_topics;  // RelatedTopics
};

// Reads the payload strictly: the object's own members may not repeat,
// strings may be null (absent), Results and RelatedTopics may be absent but
// not null; other members are ignored. Fails with the reader's text.
base::Result<InstantAnswerPayload> read_instant_answer(std::string_view json_text);

// The results of a payload: the abstract first (when both its address and
// text are not blank), then Results, then RelatedTopics (a group gives its
// Topics), each address once, at most `max_results`.
std::vector<SearchResult> parse_instant_answer_results(const InstantAnswerPayload& payload,
                                                       std::size_t max_results);

}  // namespace tessaron::tools::web
