/*
 * Checks the search over deferred tools through its public surface: a catalogue goes into
 * ToolSearchTool, JSON arguments go into execute, and the text of the answer is parsed back or
 * compared byte for byte. The helpers build entries, run one search and pull out the matched names
 * in order. Together the tests fix how arguments are validated, how tokens must match, how matches
 * are scored and ordered, and when entries supplied by the caller are taken into account.
 */
#include "tools/tool_search/tool_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/ocr/ocr_tool.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::tool_search {
namespace tool_search_test {

using nlohmann::json;
using ::testing::ElementsAreArray;

DeferredToolEntry entry(std::string name, std::string description,
                        std::vector<std::string> tags = {}) {
  return {std::move(name), std::move(description), std::move(tags), json{{"type", "object"}}};
}

DeferredToolEntry ocr_entry() { return deferred_entry_of(ocr::OcrTool("/", ocr::OcrServices{})); }

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After an error result the plain message is still handed to json::parse, which throws on it, and
// gtest reports that as a failure too.
json search(const std::vector<DeferredToolEntry>& catalogue, const json& arguments) {
  const auto result = ToolSearchTool(catalogue).execute(arguments, {});
  EXPECT_FALSE(result.is_error) << text_of(result);
  return json::parse(text_of(result));
}

std::vector<std::string> names(const json& answer) {
  std::vector<std::string> out;
  for (const auto& match : answer.at("matches")) out.push_back(match.at("name"));
  return out;
}

TEST(ToolSearchTest, QueryErrors) {
  // A query of the wrong type gets the same message as an absent one. The ideographic space U+3000
  // counts as whitespace, so trimming has to look beyond ASCII.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Missing required parameter: query"},
      {{{"query", 5}}, "Missing required parameter: query"},
      {{{"query", " \t\u3000 "}}, "Parameter `query` must not be empty or whitespace-only"},
  };
  for (const auto& [arguments, text] : cases) {
    const auto result = ToolSearchTool({}).execute(arguments, {});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), text);
  }
}

TEST(ToolSearchTest, Limit) {
  // Non-negative integers are clamped to 1..100, so 0 becomes 1 and 500 becomes 100. A negative
  // number, a fraction or a string is not clamped but replaced by the default 10. The null entry
  // stands for leaving the key out.
  const std::vector<std::pair<json, std::uint64_t>> cases = {
      {json(), 10}, {0, 1}, {3, 3}, {100, 100}, {500, 100}, {-3, 10}, {2.5, 10}, {"7", 10},
  };
  for (const auto& [limit, effective] : cases) {
    json arguments = {{"query", "x"}};
    if (!limit.is_null()) arguments["limit"] = limit;
    EXPECT_EQ(search({}, arguments).at("limit"), effective) << limit;
  }
}

TEST(ToolSearchTest, OcrEntryScoresNine) {
  const json answer = search({ocr_entry()}, {{"query", "  OCR image  "}});
  // The echoed query is trimmed but keeps its case.
  EXPECT_EQ(answer.at("query"), "OCR image");
  ASSERT_EQ(answer.at("matches").size(), 1u);
  EXPECT_EQ(answer.at("matches")[0].at("score"), 9);
  EXPECT_EQ(answer.at("total"), 1);
}

TEST(ToolSearchTest, ChineseQueryMatchesTagsOnly) {
  // "文字识别" is cut into "文字" and "识别"; both occur only in the tags.
  const json answer = search({ocr_entry()}, {{"query", "文字识别"}});
  ASSERT_EQ(answer.at("matches").size(), 1u);
  // Two tokens, each found only in the tags, add up to 2.
  EXPECT_EQ(answer.at("matches")[0].at("score"), 2);
}

TEST(ToolSearchTest, EveryTokenRequired) {
  const std::vector<DeferredToolEntry> catalogue = {entry("mail", "send email"),
                                                    entry("calendar", "make events")};
  EXPECT_THAT(names(search(catalogue, {{"query", "send email"}})), ElementsAreArray({"mail"}));
  // "send" alone would match the mail entry; the one missing token rules it out.
  EXPECT_TRUE(names(search(catalogue, {{"query", "send fax"}})).empty());
  // The comma is a token of its own and must occur too.
  EXPECT_TRUE(names(search(catalogue, {{"query", "send, email"}})).empty());
  // The tokens need not be adjacent in the entry: "then" stands between the comma and "email".
  EXPECT_THAT(names(search({entry("mail", "send, then email")}, {{"query", "send, email"}})),
              ElementsAreArray({"mail"}));
}

TEST(ToolSearchTest, OrderByScoreThenNameBytesThenCatalogue) {
  std::vector<DeferredToolEntry> catalogue = {
      entry("b_tool", "x"),
      entry("a_tool", "x"),
      entry("B_tool", "x"),
      entry("xx", "other"),
      entry("a_tool", "x", {"first"}),
      entry("a", "x"),
  };
  const json answer = search(catalogue, {{"query", "X"}});
  // "xx" leads because its name contains the token, which outweighs a hit in the description. The
  // rest tie and are sorted by bytes: "B" (0x42) comes before "a" (0x61), and "a" before the
  // longer "a_tool".
  EXPECT_THAT(names(answer), ElementsAreArray({"xx", "B_tool", "a", "a_tool", "a_tool", "b_tool"}));
  // The two "a_tool" entries are equal in score and name, so they must keep their catalogue order;
  // their tags tell them apart.
  EXPECT_EQ(answer.at("matches")[3].at("tags"), json::array());
  EXPECT_EQ(answer.at("matches")[4].at("tags"), json::array({"first"}));

  const json limited = search(catalogue, {{"query", "x"}, {"limit", 3}});
  EXPECT_THAT(names(limited), ElementsAreArray({"xx", "B_tool", "a"}));
  // The total counts the matches returned after the limit, not the six entries that matched.
  EXPECT_EQ(limited.at("total"), 3);
}

TEST(ToolSearchTest, ExternalEntries) {
  const std::vector<DeferredToolEntry> own = {entry("ocr", "reads images")};
  // An external entry whose name is already in the catalogue is dropped, while two external
  // entries sharing a name both stay. The input_schema key has to be present, but a number or null
  // is accepted as its value, and additional keys do no harm.
  const json external = json::array({
      {{"name", "ocr"}, {"description", "other images"}, {"input_schema", 1}},
      {{"name", "dup"}, {"description", "images one"}, {"input_schema", nullptr}, {"extra", 1}},
      {{"name", "dup"},
       {"description", "images two"},
       {"tags", json::array({"t"})},
       {"input_schema", {}}},
  });
  const json answer = search(own, {{"query", "images"}, {"external_deferred", external}});
  ASSERT_THAT(names(answer), ElementsAreArray({"dup", "dup", "ocr"}));
  EXPECT_EQ(answer.at("matches")[0].at("description"), "images one");
  EXPECT_EQ(answer.at("matches")[2].at("description"), "reads images");

  const std::vector<json> unusable = {
      json::array({{{"name", "e"}, {"description", "images"}}}),  // no input_schema
      json::array(
          {{{"name", "e"}, {"description", "images"}, {"tags", nullptr}, {"input_schema", 1}}}),
      json::array({{{"name", "e"}, {"description", 1}, {"input_schema", 1}}}),
      json::array({{{"name", "e"},
                    {"description", "images"},
                    {"tags", json::array({1})},
                    {"input_schema", 1}}}),
      json::array({"e"}),
      json::object(),
  };
  for (const auto& value : unusable) {
    // A usable entry is added to each bad list. It would match "images" and sort before "ocr", so
    // its absence shows that one bad element discards the whole external list, without turning the
    // search into an error.
    json with_good = value;
    if (with_good.is_array()) {
      with_good.push_back({{"name", "good"}, {"description", "images"}, {"input_schema", 1}});
    }
    EXPECT_THAT(names(search(own, {{"query", "images"}, {"external_deferred", with_good}})),
                ElementsAreArray({"ocr"}))
        << value;
  }
}

TEST(ToolSearchTest, ExactAnswerText) {
  DeferredToolEntry mail{"Mail", "Send EMAIL", {"Post"}, {{"type", "object"}, {"a", 1}}};
  const auto result = ToolSearchTool({mail}).execute({{"query", "email"}}, {});
  // Comparing the raw text also fixes the key order: nlohmann's default object type sorts keys, so
  // "a" precedes "type" although the entry lists them the other way round. Name, description and
  // tags keep their case even though matching ignores it. The score of 2 comes from the
  // description alone, since "Mail" does not contain "email".
  EXPECT_EQ(
      text_of(result),
      R"({"limit":10,"matches":[{"description":"Send EMAIL","input_schema":{"a":1,"type":"object"},)"
      R"("name":"Mail","score":2,"tags":["Post"]}],"query":"email","total":1})");
  const auto none = ToolSearchTool({mail}).execute({{"query", "fax"}}, {});
  EXPECT_EQ(text_of(none), R"({"limit":10,"matches":[],"query":"fax","total":0})");
}

TEST(ToolSearchTest, EntryOfATool) {
  const DeferredToolEntry ocr = ocr_entry();
  EXPECT_EQ(ocr.name, "ocr");
  EXPECT_EQ(ocr.tags.size(), 11u);
  // The schema must be the tool's own parameters, so that a tool found by search can be called as
  // if it had been listed directly.
  EXPECT_EQ(ocr.input_schema, ocr::OcrTool("/", {}).parameters());
}

}  // namespace tool_search_test
}  // namespace tessaron::tools::tool_search
