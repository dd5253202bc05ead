/*
 * Searches a catalogue of tool entries for the words of a query and returns the best matches as
 * JSON text. The constructor lower-cases the catalogue once; each call then adds the entries
 * passed in its arguments, cuts the query into lower-cased tokens, scores the entries, sorts the
 * matches and cuts them to the limit. The catalogue and its lower-cased copy are matched up by
 * position, so they must keep the same order and length.
 */
#include "tools/tool_search/tool_search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/json_write.h"
#include "base/text.h"
#include "tools/files/file_args.h"
#include "tools/tool_search/segmenter.h"

namespace tessaron::tools::tool_search {

namespace {

// The schema in `parameters` spells out 10 and 100 as literals, so a change here must be made
// there too.
constexpr std::uint64_t kDefaultLimit = 10;
constexpr std::uint64_t kMaxLimit = 100;

}  // namespace

// Uses the same lower-casing as the query tokens, which is what makes a plain substring search
// ignore case. The input schema is left out, so words that occur only there never match.
LoweredEntry lowered_entry(const DeferredToolEntry& entry) {
  LoweredEntry lowered{
      base::to_lower_unicode(entry.name), base::to_lower_unicode(entry.description), {}};
  lowered.tags.reserve(entry.tags.size());
  for (const auto& tag : entry.tags) lowered.tags.push_back(base::to_lower_unicode(tag));
  return lowered;
}

namespace {

// The entries of `external_deferred`: all of them when every element has
// the entry's form, none otherwise.
std::vector<DeferredToolEntry> external_entries(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return {};
  const auto found = arguments.find("external_deferred");
  // A missing or non-array list counts as empty, not as an error; the search goes on with the
  // catalogue alone.
  if (found == arguments.end() || !found->is_array()) return {};
  std::vector<DeferredToolEntry> entries;
  entries.reserve(found->size());
  for (const auto& element : *found) {
    if (!element.is_object()) return {};
    const auto name = element.find("name");
    const auto description = element.find("description");
    const auto schema = element.find("input_schema");
    if (name == element.end() || !name->is_string()) return {};
    if (description == element.end() || !description->is_string()) return {};
    // Only the key's presence is checked: any JSON value, null included, is accepted and handed
    // back unchanged in a match.
    if (schema == element.end()) return {};
    DeferredToolEntry entry{name->get<std::string>(), description->get<std::string>(), {}, *schema};
    if (const auto tags = element.find("tags"); tags != element.end()) {
      if (!tags->is_array()) return {};
      for (const auto& tag : *tags) {
        if (!tag.is_string()) return {};
        entry.tags.push_back(tag.get<std::string>());
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The query's distinct lower-cased words, in order of first appearance.
std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  for (const std::string_view piece : default_segmenter().cut(query)) {
    // The segmenter returns white space as pieces too; trimming empties them so they can be
    // dropped. Punctuation stays: "send-email" gives "send", "-" and "email", and an entry must
    // contain all three.
    const std::string_view word = base::trim_unicode(piece);
    if (word.empty()) continue;
    std::string lower = base::to_lower_unicode(word);
    // `insert` copies the string, so moving it afterwards leaves the set intact. "Send send"
    // yields one token, so repeating a word does not raise the score.
    if (seen.insert(lower).second) tokens.push_back(std::move(lower));
  }
  return tokens;
}

// Tests the room left before adding, because an unsigned sum would wrap: 4294967294 plus 3 gives
// the maximum here instead of 1, which would rank a strong match last.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

// The entry's score: 3 per token in the name, 2 in the description, 1 in
// any tag; none when some token occurs nowhere. `lowered` holds the entry's
// texts in lower case.
std::optional<std::uint32_t> score_entry(const LoweredEntry& lowered,
                                         const std::vector<std::string>& tokens) {
  // For the tokens "send" and "email", the name "send_email" and the description "Send an email"
  // give 3 + 2 for each token, 10 in all. Matching is by substring, so "mail" would also hit
  // "email".
  std::uint32_t score = 0;
  for (const auto& token : tokens) {
    bool found = false;
    if (lowered.name.find(token) != std::string::npos) {
      score = add_saturating(score, 3);
      found = true;
    }
    if (lowered.description.find(token) != std::string::npos) {
      score = add_saturating(score, 2);
      found = true;
    }
    // Counts once per token, however many tags contain it.
    if (std::any_of(lowered.tags.begin(), lowered.tags.end(),
                    [&](const std::string& tag) { return tag.find(token) != std::string::npos; })) {
      score = add_saturating(score, 1);
      found = true;
    }
    if (!found) return std::nullopt;
  }
  return score;
}

}  // namespace

// Takes the fields from the tool's schema form. `at` throws on an absent key, so that form must
// hold all four keys read here, with strings for the name, the description and each tag.
DeferredToolEntry deferred_entry_of(const Tool& tool) {
  const nlohmann::json schema = tool_to_schema(tool);
  DeferredToolEntry entry;
  entry.name = schema.at("name").get<std::string>();
  entry.description = schema.at("description").get<std::string>();
  for (const auto& tag : schema.at("tags")) entry.tags.push_back(tag.get<std::string>());
  entry.input_schema = schema.at("input_schema");
  return entry;
}

ToolSearchTool::ToolSearchTool(std::vector<DeferredToolEntry> catalogue)
    : catalogue_(std::move(catalogue)) {
  // Reads the member, not the parameter, which the initializer has already moved from.
  lowered_.reserve(catalogue_.size());
  for (const auto& entry : catalogue_) lowered_.push_back(lowered_entry(entry));
}

std::string ToolSearchTool::name() const { return "tool_search"; }

std::string ToolSearchTool::description() const {
  return "Search the catalogue of additional tools that are not currently visible in your tool "
         "list. Use this whenever the user requests an action you have no obvious tool for "
         "\u2014 for example sending email, scheduling a meeting, interacting with a third-party "
         "service, or any other capability that does not match any tool you can see right now. "
         "Returns matching tool names together with their descriptions and input schemas, after "
         "which you can call them directly. If nothing matches, the result is empty and you "
         "should fall back to what you already have.";
}

nlohmann::json ToolSearchTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description",
           "Free-text query describing the capability you need (e.g. \"send email\", \"create "
           "calendar event\", \"shorten url\"). Matched case-insensitively against tool names "
           "and descriptions."}}},
        {"limit",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 100},
          {"description", "Maximum number of matches to return. Defaults to 10."}}}}},
      {"required", {"query"}},
  };
}

ToolResult ToolSearchTool::execute(const nlohmann::json& arguments, const ToolContext&) const {
  const auto raw_query = files::string_arg(arguments, "query");
  if (!raw_query) return ToolResult::error("Missing required parameter: query");
  // The trimmed text is both what is searched and what the result echoes as "query".
  const std::string query(base::trim_unicode(*raw_query));
  if (query.empty()) {
    return ToolResult::error("Parameter `query` must not be empty or whitespace-only");
  }
  // Out-of-range limits are pulled into range, not refused: 500 becomes 100.
  const std::uint64_t limit = std::clamp<std::uint64_t>(
      files::count_arg(arguments, "limit").value_or(kDefaultLimit), 1, kMaxLimit);

  std::vector<DeferredToolEntry> external = external_entries(arguments);
  // Holds pointers into `catalogue_` and `external`, so neither may change until the result is
  // built. Catalogue entries go first, which lets the scoring loop tell the two kinds apart by
  // index.
  std::vector<const DeferredToolEntry*> entries;
  entries.reserve(catalogue_.size() + external.size());
  for (const auto& entry : catalogue_) entries.push_back(&entry);
  for (const auto& entry : external) {
    // On a name clash the catalogue's entry wins. Names are compared exactly, and only against the
    // catalogue, so two external entries sharing a name both stay.
    const bool own = std::any_of(catalogue_.begin(), catalogue_.end(),
                                 [&](const DeferredToolEntry& e) { return e.name == entry.name; });
    if (!own) entries.push_back(&entry);
  }

  const std::vector<std::string> tokens = query_tokens(query);
  struct Match {
    std::uint32_t score;
    const DeferredToolEntry* entry;
  };
  std::vector<Match> matches;
  // With no tokens `score_entry` returns 0, not none, so without this test every entry would
  // match.
  if (!tokens.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const DeferredToolEntry* entry = entries[i];
      // Catalogue entries use the copies lowered by the constructor; external ones are lowered
      // anew on each call.
      const auto score = i < catalogue_.size() ? score_entry(lowered_[i], tokens)
                                               : score_entry(lowered_entry(*entry), tokens);
      if (score) matches.push_back({*score, entry});
    }
  }
  // Highest score first, then by name; the stable sort keeps entries equal in both in their order
  // of arrival.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entry->name < b.entry->name;
  });
  if (matches.size() > limit) matches.resize(limit);

  nlohmann::json list = nlohmann::json::array();
  for (const auto& match : matches) {
    list.push_back({
        {"name", match.entry->name},
        {"description", match.entry->description},
        {"tags", match.entry->tags},
        {"input_schema", match.entry->input_schema},
        {"score", match.score},
    });
  }
  // `total` is taken after the cut: 30 matches under a limit of 10 give 10.
  nlohmann::json result = {
      {"query", query},
      {"limit", limit},
      {"total", matches.size()},
      {"matches", std::move(list)},
  };
  // No match is still a successful result, with an empty "matches" list.
  return ToolResult::text(base::dump_lossy(result));
}

}  // namespace tessaron::tools::tool_search
