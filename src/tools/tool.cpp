/*
 * Supplies the defaults a tool inherits when it declares no places or wait bounds, and builds the
 * schema object from a tool's own answers. Tool::places and pattern_root hand out pointers or
 * references into existing declarations, not copies.
 */
#include "tools/tool.h"

#include <utility>

#include "base/never_destroyed.h"

namespace tessaron::tools {

const ToolPlace* ToolPlaces::pattern_root() const {
  for (const ToolPlace& place : places) {
    if (place.kind == PlaceKind::kPatternRoot) return &place;
  }
  return nullptr;
}

const ToolPlaces& Tool::places() const {
  // One shared empty declaration, initialised once even under concurrent calls and not destroyed
  // at exit, so the returned reference stays valid.
  static const base::NeverDestroyed<ToolPlaces> kNone;
  return *kNone;
}

PlaceWait Tool::place_wait(const nlohmann::json&) const { return {}; }

ToolResult Tool::unreachable(const nlohmann::json&, const std::string& reason) const {
  return ToolResult::error(reason);
}

void ToolContext::report(ToolResult progress) const {
  if (on_update) on_update(std::move(progress));
}

nlohmann::json tool_to_schema(const Tool& tool) {
  nlohmann::json schema = nlohmann::json::object();
  schema["name"] = tool.name();
  schema["description"] = tool.description();
  schema["input_schema"] = tool.parameters();
  schema["deferred"] = tool.deferred();
  // Set before the loop so that a tool without tags still lists an array.
  schema["tags"] = nlohmann::json::array();
  for (auto& tag : tool.tags()) schema["tags"].push_back(std::move(tag));
  if (auto snippet = tool.prompt_snippet()) schema["prompt_snippet"] = std::move(*snippet);
  if (auto guidelines = tool.prompt_guidelines()) {
    // Starting from an array keeps a present but empty list as [] instead of null.
    nlohmann::json list = nlohmann::json::array();
    for (auto& line : *guidelines) list.push_back(std::move(line));
    schema["prompt_guidelines"] = std::move(list);
  }
  return schema;
}

}  // namespace tessaron::tools
