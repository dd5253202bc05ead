#pragma once

// A set of tools by name: lookup for execution and the schema listings.

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/tool.h"

namespace tessaron::tools {

// Tools keyed by the value of their `name` operation at registration. The
// registry keeps no order of its own: the listings come out in an unspecified
// order that callers must not rely on. Not synchronised: one owner fills it and
// then reads it; the tools it hands out may be shared with other threads.
class ToolRegistry {
 public:
  ToolRegistry() = default;

  // Stores `tool` under its name, replacing (and releasing) any tool already
  // registered under that name. A null pointer is ignored. (`register` is a
  // reserved word in C++, hence the name.)
  void register_tool(std::shared_ptr<Tool> tool);

  // Registers each tool in list order; of two tools with the same name the
  // later one stays.
  void register_all(const std::vector<std::shared_ptr<Tool>>& tools);

  // The tool registered under exactly `name` (byte for byte, case-sensitive),
  // or nullptr.
  std::shared_ptr<Tool> get(std::string_view name) const;

  // `tool_to_schema` of every registered tool.
  std::vector<nlohmann::json> to_schemas() const;
  // The same for the tools whose `deferred` is false.
  std::vector<nlohmann::json> to_static_schemas() const;
  // The same for the tools whose `deferred` is true.
  std::vector<nlohmann::json> to_deferred_schemas() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::unordered_map<std::string, std::shared_ptr<Tool>, NameHash, std::equal_to<>> tools_;
};

}  // namespace tessaron::tools
