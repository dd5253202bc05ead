/*
 * Keeps shared tools in a hash map and builds the schema listings from it on request. Schemas are
 * not cached: a listing asks each tool afresh, including whether it is deferred, while the lookup
 * key stays the name given at registration.
 */
#include "tools/registry.h"

#include <utility>

namespace tessaron::tools {

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  if (tool == nullptr) return;
  // The name is taken before the pointer is moved into the map, since the tool cannot be asked
  // afterwards.
  std::string name = tool->name();
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

void ToolRegistry::register_all(const std::vector<std::shared_ptr<Tool>>& tools) {
  for (const auto& tool : tools) register_tool(tool);
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  // The transparent hash and comparison let the view be looked up without building a string.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<nlohmann::json> ToolRegistry::to_schemas() const {
  std::vector<nlohmann::json> schemas;
  schemas.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) schemas.push_back(tool_to_schema(*tool));
  return schemas;
}

std::vector<nlohmann::json> ToolRegistry::to_static_schemas() const {
  std::vector<nlohmann::json> schemas;
  for (const auto& [name, tool] : tools_) {
    if (!tool->deferred()) schemas.push_back(tool_to_schema(*tool));
  }
  return schemas;
}

std::vector<nlohmann::json> ToolRegistry::to_deferred_schemas() const {
  std::vector<nlohmann::json> schemas;
  for (const auto& [name, tool] : tools_) {
    if (tool->deferred()) schemas.push_back(tool_to_schema(*tool));
  }
  return schemas;
}

}  // namespace tessaron::tools
