#include "tools/util/nul_check.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tessaron::tools::util {
namespace {

bool holds_nul(const nlohmann::json& value) {
  if (value.is_string()) return base::has_nul(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string() && base::has_nul(item.get_ref<const std::string&>())) return true;
    }
    return false;
  }
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) {
      if (base::has_nul(name)) return true;
      if (item.is_string() && base::has_nul(item.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> nul_parameter_refusal(const nlohmann::json& arguments,
                                                 std::initializer_list<std::string_view> names) {
  if (!arguments.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    const auto it = arguments.find(std::string(name));
    if (it != arguments.end() && holds_nul(*it)) {
      return "Parameter " + std::string(name) + " must not contain a NUL byte";
    }
  }
  return std::nullopt;
}

std::optional<std::string> spawn_argument_refusal(std::string_view tool_name,
                                                  const nlohmann::json& arguments) {
  if (tool_name == "run_process") {
    return nul_parameter_refusal(arguments, {"program", "args", "command", "cwd", "env"});
  }
  if (tool_name == "python_execute") {
    return nul_parameter_refusal(arguments, {"code", "packages", "args", "cwd", "env"});
  }
  if (tool_name == "grep") return nul_parameter_refusal(arguments, {"pattern", "path", "include"});
  return std::nullopt;
}

}  // namespace tessaron::tools::util
