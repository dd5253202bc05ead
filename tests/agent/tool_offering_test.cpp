/*
 * Checks how the set of tools for a turn is put together and described: names found in tool_search
 * results are collected, looked up among the deferred tools and appended to the offered ones, and
 * the snippets and guidelines of tools are written into the system prompt. The list of discovered
 * names links the first two steps. The tests keep no state between them.
 */
#include "agent/tool_offering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fakes.h"

namespace tessaron::agent {
namespace tool_offering_test {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using ::testing::ElementsAre;

std::vector<std::string> names(const ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

ai::UserContentBlock search_result(std::string text, bool is_error = false) {
  return ai::UserContentBlock::ToolResult{
      "s", ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{std::move(text)}}, is_error};
}

TEST(ToolOffering, DiscoveryReadsOnlySuccessfulToolSearchResults) {
  // In the first case "echo" is missing from this map and the second "beta" is a repeat, so four
  // matches yield two names, in the order of the matches and not of the alphabet.
  ToolMap deferred{{"alpha", ok_tool("alpha")}, {"beta", ok_tool("beta")}};
  struct Case {
    const char* name;
    std::string call_name;
    ai::UserContentBlock result;
    std::vector<std::string> discovered;
  };
  const Case cases[] = {
      {"names in order, once, deferred only",
       "tool_search",
       search_result(
           R"({"matches":[{"name":"beta"},{"name":"echo"},{"name":"beta"},{"name":"alpha"}]})"),
       {"beta", "alpha"}},
      {"error result", "tool_search", search_result(R"({"matches":[{"name":"beta"}]})", true), {}},
      {"not JSON", "tool_search", search_result("beta"), {}},
      {"top level array", "tool_search", search_result(R"([{"name":"beta"}])"), {}},
      {"matches not an array", "tool_search", search_result(R"({"matches":{"name":"beta"}})"), {}},
      {"odd elements skipped",
       "tool_search",
       search_result(R"({"matches":[1,{"name":7},{"name":""},{"name":"alpha"}]})"),
       {"alpha"}},
      {"other tool", "grep", search_result(R"({"matches":[{"name":"beta"}]})"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> discovered;
    // The call has the id "s" that search_result gives the result, so the two belong together. The
    // tool's name stands in the call, which is how the "grep" case is told apart.
    const std::vector<tools::ToolCall> calls{{"s", c.call_name, {}}};
    const std::vector<ai::UserContentBlock> results{c.result};
    // Names are appended to the last argument. A failed or malformed result leaves it as it was.
    record_discovered_deferred_tools(calls, results, deferred, discovered);
    EXPECT_EQ(discovered, c.discovered);
  }
  // Already discovered names are not repeated.
  std::vector<std::string> discovered{"alpha"};
  const std::vector<tools::ToolCall> calls{{"s", "tool_search", {}}};
  const std::vector<ai::UserContentBlock> results{
      search_result(R"({"matches":[{"name":"alpha"}]})")};
  record_discovered_deferred_tools(calls, results, deferred, discovered);
  EXPECT_THAT(discovered, ElementsAre("alpha"));
}

TEST(ToolOffering, VisibleToolsAreTheOfferedThenTheDiscovered) {
  // Listed against the alphabet, so that sorting the tools would fail the expectations below.
  const ToolList offered{ok_tool("b"), ok_tool("a")};
  const ToolMap deferred{{"x", ok_tool("x")}, {"y", ok_tool("y")}};
  EXPECT_THAT(names(build_turn_visible_tools(offered, deferred, {})), ElementsAre("b", "a"));
  // "gone" has no entry in the deferred map and is passed over without an error; "y" stays before
  // "x" because discovery order counts.
  EXPECT_THAT(names(build_turn_visible_tools(offered, deferred, {"y", "gone", "x"})),
              ElementsAre("b", "a", "y", "x"));
  const auto schemas = build_tool_schemas(offered);
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0]["name"], "b");
  EXPECT_EQ(schemas[0]["description"], "fake b");
}

TEST(ToolOffering, SystemPromptGuidelines) {
  auto plain = ok_tool("plain");
  auto snippet = ok_tool("read");
  snippet->snippet = "reads files";
  auto guided = ok_tool("grep");
  guided->guidelines = std::vector<std::string>{"use globs", "be brief"};
  auto both = ok_tool("edit");
  both->snippet = "edits";
  both->guidelines = std::vector<std::string>{"read first"};
  auto empty_list = ok_tool("nothing");
  empty_list->guidelines = std::vector<std::string>{};

  // Neither tool has anything to say, and an empty guideline list counts as none, so not even the
  // heading is added.
  EXPECT_EQ(build_system_prompt("Base", {plain, empty_list}), "Base");
  EXPECT_EQ(build_system_prompt("Base", {snippet}),
            "Base\n\n# Tool guidelines\n- read: reads files");
  // "grep" has guidelines but no snippet: it gets no line with its name, and its two guidelines
  // follow directly after the line for "read".
  EXPECT_EQ(build_system_prompt("Base", {plain, snippet, guided, both}),
            "Base\n\n# Tool guidelines\n- read: reads files\n  - use globs\n  - be brief\n"
            "- edit: edits\n  - read first");
}

}  // namespace tool_offering_test
}  // namespace tessaron::agent
