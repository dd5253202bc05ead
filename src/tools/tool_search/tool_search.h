#pragma once

// The "tool_search" tool: looks up a free-text query in the catalogue of
// deferred tools (those not offered to the model from the start) and answers
// with the best matches, their descriptions and input schemas.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace tessaron::tools::tool_search {

// One catalogue entry of a deferred tool.
struct DeferredToolEntry {
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  nlohmann::json input_schema;

  friend bool operator==(const DeferredToolEntry&, const DeferredToolEntry&) = default;
};

// An entry's name, description and tags in full Unicode lower case, as
// queries are matched against them.
struct LoweredEntry {
  std::string name;
  std::string description;
  std::vector<std::string> tags;
};
LoweredEntry lowered_entry(const DeferredToolEntry& entry);

// The entry of `tool`: its name, description, tags and parameter schema, as
// tool_to_schema lists them.
DeferredToolEntry deferred_entry_of(const Tool& tool);

class ToolSearchTool final : public Tool {
 public:
  // The catalogue is fixed; its order breaks ties between equal matches.
  explicit ToolSearchTool(std::vector<DeferredToolEntry> catalogue);

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::vector<DeferredToolEntry> catalogue_;
  std::vector<LoweredEntry> lowered_;  // one per catalogue entry, computed once
};

}  // namespace tessaron::tools::tool_search
