/*
 * Turns two kinds of search answer, an HTML results page and an instant-answer JSON payload, into
 * a list of SearchResult. The HTML path collects the links first, then walks them in page order,
 * resolving each address and looking for a snippet in the text before the next link. The JSON path
 * takes two calls: read_instant_answer checks the shapes and fills a payload, and
 * parse_instant_answer_results turns that into results through push_instant_item. Within one parse
 * a SeenSet drops addresses that come up again.
 */
#include "tools/web/search_results.h"

#include <re2/re2.h>

#include "base/strict_json.h"
#include "base/text.h"
#include "base/url.h"
#include "tools/web/html_text.h"
#include "tools/web/re2_options.h"

namespace tessaron::tools::web {
namespace {

constexpr std::size_t kLastWindow = 2000;

// Tags go before references are decoded, so a "&lt;" that the page wrote as text becomes a "<" in
// the result and is not taken for the start of a tag.
std::string clean_line(std::string_view html) { return normalize_line(clean_html_text(html)); }

// Borrows the matched bytes; the view is valid only as long as the page it points into.
std::string_view as_view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The address of a result link, or empty when it has none.
std::string link_address(std::string_view raw, const SearchSite& site) {
  std::string decoded = decode_html_entities(raw);
  std::string address(base::trim_unicode(decoded));
  if (address.empty()) return {};
  // This test must come before the one for "/", which "//" would also pass; the origin would then
  // be put before a host.
  if (address.starts_with("//")) {
    address = "https:" + address;
  } else if (address.starts_with("/")) {
    address = site.origin + address;
  }
  auto url = base::parse_url(address);
  if (!url) return {};
  if (url->host) {
    // A lower-case copy for the comparison only; the URL itself is left as parsed.
    std::string host = *url->host;
    for (char& c : host) c = base::ascii_lower(c);
    const bool own = host == site.main_domain || host == "www." + site.main_domain;
    if (own && url->path_text().starts_with("/l/") && url->query) {
      // The first uddg value is the target, already percent-decoded: "/l/?uddg=a%2Fb&x=1" gives
      // "a/b". An own link without one falls through and keeps its own address.
      for (auto& [name, value] : base::parse_form_urlencoded(*url->query)) {
        if (name == "uddg") return std::move(value);
      }
    }
  }
  return url->href();
}

}  // namespace

std::vector<SearchResult> parse_ddg_html_results(std::string_view html, std::size_t max_results,
                                                 const SearchSite& site) {
  // RE2's \b is ASCII: the class boundaries spell out Unicode word characters.
  static const RE2 link(
      "(?is)<a[^>]*class=\"(?:[^\"]*[^\"\\pL\\pM\\p{Nd}\\p{Pc}])?result__a"
      "(?:[^\"\\pL\\pM\\p{Nd}\\p{Pc}][^\"]*)?\"[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>",
      re2_options());
  // The closing alternatives are not tied to the opening tag: the text ends at the first closing a
  // or div, whichever tag began it.
  static const RE2 snippet(
      "(?is)<(?:a|div)[^>]*class=\"(?:[^\"]*[^\"\\pL\\pM\\p{Nd}\\p{Pc}])?result__snippet"
      "(?:[^\"\\pL\\pM\\p{Nd}\\p{Pc}][^\"]*)?\"[^>]*>(.*?)</(?:a|div)>",
      re2_options());

  // Offsets count from the start of the page and the views point into it, so nothing is copied
  // until a result is built.
  struct LinkMatch {
    std::size_t start;
    std::size_t end;
    std::string_view href;
    std::string_view title;
  };
  std::vector<LinkMatch> links;
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // Matching starts at `pos` within the whole page rather than in a cut-off rest, so offsets stay
  // absolute. A match holds at least a whole tag, so `pos` moves forward on each turn.
  while (pos < html.size() && link.Match(input, pos, html.size(), RE2::UNANCHORED, groups, 3)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - html.data());
    const auto end = start + groups[0].size();
    links.push_back({start, end, as_view(groups[1]), as_view(groups[2])});
    pos = end;
  }

  std::vector<SearchResult> results;
  SeenSet seen;
  for (std::size_t k = 0; k < links.size() && results.size() < max_results; ++k) {
    const LinkMatch& m = links[k];
    std::string address = link_address(m.href, site);
    if (address.empty()) continue;
    if (!seen.insert(address).second) continue;
    std::string title = clean_line(m.title);
    if (title.empty()) continue;

    std::size_t window_end = 0;
    // The next link bounds the window even if that link is itself skipped later, so a result does
    // not pick up the snippet of its successor. This is why the links are collected before any
    // result is built.
    if (k + 1 < links.size()) {
      window_end = links[k + 1].start;
    } else {
      window_end = std::min(html.size(), m.end + kLastWindow);
      // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character begins at
      // offset 1999 of the window, the cut at 2000 falls on its second byte and moves back to
      // 1999. The size test comes before the read, as window_end may equal html.size().
      while (window_end > m.end && window_end < html.size() &&
             (static_cast<unsigned char>(html[window_end]) & 0xC0) == 0x80) {
        --window_end;  // back to a character boundary
      }
    }
    std::string snippet_text;
    re2::StringPiece window(html.data() + m.end, window_end - m.end);
    re2::StringPiece snippet_group;
    if (RE2::PartialMatch(window, snippet, &snippet_group))
      snippet_text = clean_line(as_view(snippet_group));
    results.push_back({std::move(title), std::move(address), std::move(snippet_text)});
  }
  return results;
}

// `results` and `seen` are shared by the calls of one parse. The address is recorded only once the
// item is certain to be added, so a rejected item does not block a later one.
void push_instant_item(const std::optional<std::string>& first_url,
                       const std::optional<std::string>& text, std::vector<SearchResult>& results,
                       SeenSet& seen, std::size_t max_results) {
  if (results.size() >= max_results || !first_url) return;
  std::string address(base::trim_unicode(*first_url));
  if (address.empty() || !text) return;
  std::string snippet = clean_line(*text);
  if (snippet.empty() || seen.contains(address)) return;
  seen.insert(address);
  // "Foo - a - b" gives the title "Foo" and keeps the whole text as snippet. clean_line leaves no
  // leading space, so " - " cannot stand at the start and the title is not empty.
  auto dash = snippet.find(" - ");
  std::string title = dash == std::string::npos ? snippet : snippet.substr(0, dash);
  results.push_back({std::move(title), std::move(address), std::move(snippet)});
}

std::vector<SearchResult> parse_instant_answer_results(const InstantAnswerPayload& payload,
                                                       std::size_t max_results) {
  std::vector<SearchResult> results;
  SeenSet seen;
  if (payload.abstract_url && payload.abstract_text) {
    std::string url(base::trim_unicode(*payload.abstract_url));
    std::string_view text = base::trim_unicode(*payload.abstract_text);
    if (!url.empty() && !text.empty()) {
      std::string title = payload.heading ? std::string(base::trim_unicode(*payload.heading))
                                          : std::string("DuckDuckGo Instant Answer");
      // Recorded before the next line moves `url` away.
      seen.insert(url);
      results.push_back({std::move(title), std::move(url), clean_line(text)});
    }
  }
  for (const auto& item : payload.results) {
    if (results.size() >= max_results) break;
    push_instant_item(item.first_url, item.text, results, seen, max_results);
  }
  for (const auto& topic : payload.related_topics) {
    if (results.size() >= max_results) break;
    // A group's own address and text are not used, even when its list is empty.
    if (!topic.topics) {
      push_instant_item(topic.first_url, topic.text, results, seen, max_results);
      continue;
    }
    for (const auto& item : *topic.topics) {
      if (results.size() >= max_results) break;
      push_instant_item(item.first_url, item.text, results, seen, max_results);
    }
  }
  // The abstract is added without a look at `max_results`, so a limit of 0 is only enforced here.
  if (results.size() > max_results) results.resize(max_results);
  return results;
}

namespace {

using base::JsonValue;

// Null gives an empty optional; a value that is neither null nor a string fails with its place in
// the document.
base::Result<std::optional<std::string>> optional_string(const base::JsonMember& m) {
  if (m.value.is_null()) return std::optional<std::string>();
  auto s = base::read_string(m.value);
  if (!s) return base::Err(m.value.located(s.error()));
  return std::optional<std::string>(std::move(*s));
}

std::string expected_shape(JsonValue v, std::string_view what) {
  return v.located(base::invalid_type_of(v.to_json(), what));
}

base::Result<InstantItem> read_item(JsonValue v) {
  if (!v.is_object()) return base::Err(expected_shape(v, "struct InstantItem"));
  InstantItem item;
  // claim returns the position of a key in this list, so the order here decides what 0 and 1 mean
  // below. The number in DeclaredKeys<2> must follow the number of keys.
  base::DeclaredKeys keys{"FirstURL", "Text"};
  for (const base::JsonMember& m : v.members()) {
    auto field = keys.claim(m);
    if (!field) return base::Err(field.error());
    if (*field == base::DeclaredKeys<2>::kUndeclared) continue;
    auto s = optional_string(m);
    if (!s) return base::Err(s.error());
    (*field == 0 ? item.first_url : item.text) = std::move(*s);
  }
  return item;
}

// One bad element fails the whole list; there is no partial result.
base::Result<std::vector<InstantItem>> read_items(JsonValue v) {
  if (!v.is_array()) return base::Err(expected_shape(v, "a sequence"));
  std::vector<InstantItem> items;
  for (JsonValue e : v.elements()) {
    auto item = read_item(e);
    if (!item) return base::Err(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

base::Result<RelatedTopic> read_topic(JsonValue v) {
  if (!v.is_object()) return base::Err(expected_shape(v, "struct RelatedTopic"));
  RelatedTopic topic;
  base::DeclaredKeys keys{"FirstURL", "Text", "Topics"};
  for (const base::JsonMember& m : v.members()) {
    auto field = keys.claim(m);
    if (!field) return base::Err(field.error());
    if (*field == base::DeclaredKeys<3>::kUndeclared) continue;
    if (*field == 2) {
      // Null leaves `topics` empty, which makes this a plain topic. Results takes no such path, so
      // a null there fails in read_items.
      if (m.value.is_null()) continue;
      auto items = read_items(m.value);
      if (!items) return base::Err(items.error());
      topic.topics = std::move(*items);
      continue;
    }
    auto s = optional_string(m);
    if (!s) return base::Err(s.error());
    (*field == 0 ? topic.first_url : topic.text) = std::move(*s);
  }
  return topic;
}

}  // namespace

base::Result<InstantAnswerPayload> read_instant_answer(std::string_view json_text) {
  auto doc = base::parse_strict_json(json_text);
  if (!doc) return base::Err(doc.error());
  JsonValue root = doc->root();
  if (!root.is_object()) return base::Err(expected_shape(root, "struct InstantAnswerPayload"));
  InstantAnswerPayload payload;
  // The case labels below are positions in this list; a key inserted in the middle shifts them.
  base::DeclaredKeys keys{"Heading", "AbstractURL", "AbstractText", "Results", "RelatedTopics"};
  for (const base::JsonMember& m : root.members()) {
    auto field = keys.claim(m);
    if (!field) return base::Err(field.error());
    switch (*field) {
      case 0:
      case 1:
      case 2: {
        auto s = optional_string(m);
        if (!s) return base::Err(s.error());
        (*field == 0   ? payload.heading
         : *field == 1 ? payload.abstract_url
                       : payload.abstract_text) = std::move(*s);
        break;
      }
      case 3: {
        auto items = read_items(m.value);
        if (!items) return base::Err(items.error());
        payload.results = std::move(*items);
        break;
      }
      case 4: {
        if (!m.value.is_array()) return base::Err(expected_shape(m.value, "a sequence"));
        for (JsonValue e : m.value.elements()) {
          auto topic = read_topic(e);
          if (!topic) return base::Err(topic.error());
          payload.related_topics.push_back(std::move(*topic));
        }
        break;
      }
      default:
        break;
    }
  }
  return payload;
}

}  // namespace tessaron::tools::web
