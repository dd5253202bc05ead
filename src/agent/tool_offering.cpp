/*
 * Decides which tools the model sees in a turn and how they are described to it. The `discovered`
 * list links the turns: names found in successful "tool_search" results are added to it, and the
 * deferred tools of those names are appended to the fixed offer. Nothing here removes a name, so a
 * tool once found stays visible as long as the caller keeps the list.
 */
#include "agent/tool_offering.h"

#include <algorithm>

#include "base/text.h"

namespace tessaron::agent {

ToolList build_turn_visible_tools(const ToolList& offered, const ToolMap& deferred,
                                  const std::vector<std::string>& discovered) {
  ToolList visible = offered;
  for (const std::string& name : discovered) {
    auto found = deferred.find(name);
    if (found != deferred.end()) visible.push_back(found->second);
  }
  return visible;
}

std::vector<nlohmann::json> build_tool_schemas(const ToolList& tools) {
  std::vector<nlohmann::json> schemas;
  schemas.reserve(tools.size());
  for (const auto& tool : tools) schemas.push_back(tools::tool_to_schema(*tool));
  return schemas;
}

void record_discovered_deferred_tools(std::span<const tools::ToolCall> calls,
                                      std::span<const ai::UserContentBlock> results,
                                      const ToolMap& deferred,
                                      std::vector<std::string>& discovered) {
  // Calls and results are paired by index and the ids are not compared, so both lists must be in
  // the same order.
  const std::size_t count = std::min(calls.size(), results.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (calls[i].name != "tool_search") continue;
    const auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&results[i].value);
    if (result == nullptr || result->is_error) continue;
    const std::string text = result->content.as_text();
    if (base::trim_unicode(text).empty()) continue;
    // Without exceptions a failed parse gives a discarded value, which is no object, so the next
    // check covers it.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) continue;
    auto matches = parsed.find("matches");
    if (matches == parsed.end() || !matches->is_array()) continue;
    for (const nlohmann::json& match : *matches) {
      if (!match.is_object()) continue;
      auto name = match.find("name");
      if (name == match.end() || !name->is_string()) continue;
      const auto& text_name = name->get_ref<const std::string&>();
      // If "grep" is deferred and the matches name "grep", "grep" and "foo", then "grep" is added
      // once and "foo" is not, unless it is deferred too.
      if (text_name.empty() || !deferred.contains(text_name)) continue;
      if (std::find(discovered.begin(), discovered.end(), text_name) == discovered.end()) {
        discovered.push_back(text_name);
      }
    }
  }
}

std::string build_system_prompt(std::string_view base, const ToolList& tools) {
  std::vector<std::string> lines;
  for (const auto& tool : tools) {
    if (auto snippet = tool->prompt_snippet()) {
      lines.push_back("- " + tool->name() + ": " + *snippet);
    }
    if (auto guidelines = tool->prompt_guidelines()) {
      for (const std::string& guideline : *guidelines) lines.push_back("  - " + guideline);
    }
  }
  std::string prompt(base);
  if (lines.empty()) return prompt;
  prompt += "\n\n# Tool guidelines\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += lines[i];
  }
  return prompt;
}

}  // namespace tessaron::agent
