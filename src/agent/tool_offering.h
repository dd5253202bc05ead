#pragma once

// Which tools a run offers the model in each turn, their schemas, the
// discovery of deferred tools through tool search, and the system prompt with
// the tools' own guidelines.
//
// Deferred tools are left out of the offer until a successful "tool_search"
// call names them; from then on they are offered in every later turn of the
// run.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "tools/tool.h"

namespace tessaron::agent {

using ToolList = std::vector<std::shared_ptr<tools::Tool>>;
// Tools by exact name.
using ToolMap = std::map<std::string, std::shared_ptr<tools::Tool>, std::less<>>;

// The tools of one turn: `offered` in order, then for each name of
// `discovered` in order the deferred tool of that name (names without one are
// skipped).
ToolList build_turn_visible_tools(const ToolList& offered, const ToolMap& deferred,
                                  const std::vector<std::string>& discovered);

// `tools::tool_to_schema` of each tool, in order.
std::vector<nlohmann::json> build_tool_schemas(const ToolList& tools);

// For each index below the shorter of the two lists where `calls[i]` is named
// "tool_search" and `results[i]` is a successful "tool_result": reads the
// result's text as JSON and appends to `discovered` every string "name" of
// its "matches" array that names a deferred tool and is not listed yet. A
// result that is blank, not JSON or without a "matches" array adds nothing.
void record_discovered_deferred_tools(std::span<const tools::ToolCall> calls,
                                      std::span<const ai::UserContentBlock> results,
                                      const ToolMap& deferred,
                                      std::vector<std::string>& discovered);

// `base` followed by a guidelines section built from the tools in order: for
// a tool with a prompt snippet the line "- {name}: {snippet}", then "  - {g}"
// for each of its guidelines (also without a snippet). With at least one line
// the result is base + "\n\n# Tool guidelines\n" + the lines joined by "\n";
// with none it is `base` unchanged.
std::string build_system_prompt(std::string_view base, const ToolList& tools);

}  // namespace tessaron::agent
