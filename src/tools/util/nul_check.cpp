#include "tools/util/nul_check.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tessaron::tools::util {
namespace {

// The path arguments of one file tool and the prefix of its errors.
struct PathArguments {
  std::string_view tool;
  std::string_view error_prefix;
  std::array<std::string_view, 3> keys;  // unused places empty
};

constexpr std::string_view kNulSuffix = " contains a NUL byte";

constexpr PathArguments kPathArguments[] = {
    {"read", "Error reading file: ", {"file_path"}},
    {"write", "Error writing file: ", {"file_path"}},
    {"edit", "Error editing file: ", {"file_path"}},
    {"ls", "List directory failed: ", {"path"}},
    {"glob", "Error: ", {"path", "pattern"}},
    {"grep", "Error: ", {"path", "pattern", "include"}},
    {"preview_media", "Error: ", {"path"}},
    {"ocr", "Error: ", {"path"}},
};

bool holds_nul(const nlohmann::json& value) {
  if (value.is_string()) return base::contains_nul(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string() && base::contains_nul(item.get_ref<const std::string&>())) return true;
    }
    return false;
  }
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) {
      if (base::contains_nul(name)) return true;
      if (item.is_string() && base::contains_nul(item.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> nul_path_refusal(std::string_view tool_name,
                                            const nlohmann::json& arguments,
                                            const std::filesystem::path& cwd) {
  for (const PathArguments& entry : kPathArguments) {
    if (entry.tool != tool_name) continue;
    const auto refusal = [&](std::string_view what) {
      return std::string(entry.error_prefix) + std::string(what) + std::string(kNulSuffix);
    };
    if (base::contains_nul(cwd.native())) return refusal("cwd");
    if (!arguments.is_object()) return std::nullopt;
    for (const std::string_view key : entry.keys) {
      if (key.empty()) break;
      const auto it = arguments.find(key);
      if (it == arguments.end() || !it->is_string()) continue;
      if (base::contains_nul(it->get_ref<const std::string&>())) return refusal(key);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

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
  return std::nullopt;
}

std::optional<std::string> nul_refusal(std::string_view tool_name, const nlohmann::json& arguments,
                                       const std::filesystem::path& cwd) {
  if (auto refusal = nul_path_refusal(tool_name, arguments, cwd)) return refusal;
  return spawn_argument_refusal(tool_name, arguments);
}

}  // namespace tessaron::tools::util
