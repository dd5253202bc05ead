/*
 * Finds NUL bytes in the text of a tool call and answers with a refusal message, or with nullopt
 * when the call may go on. The combined check asks first about the parameters a process tool hands
 * to its program, then about the working directory and the places and texts the tool declares. The
 * first hit ends the search, so the order of the checks decides which name the message carries.
 */
#include "tools/util/nul_check.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tessaron::tools::util {
namespace {

constexpr std::string_view kNulSuffix = " contains a NUL byte";

// Looks one level deep: a string inside an array that is itself inside an array is not searched.
// Numbers, booleans and null reach the last return and pass.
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
      // Member names count as well as values, so an env object with a NUL in a variable's name is
      // refused even when its value is harmless.
      if (base::contains_nul(name)) return true;
      if (item.is_string() && base::contains_nul(item.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> nul_path_refusal(const ToolPlaces& places,
                                            const nlohmann::json& arguments,
                                            const std::filesystem::path& cwd) {
  if (places.empty()) return std::nullopt;
  const auto refusal = [&](std::string_view what) {
    return std::string(places.nul_prefix) + std::string(what) + std::string(kNulSuffix);
  };
  // The folder is tested before the shape of the arguments, so a bad cwd is reported even when the
  // arguments are not an object.
  if (base::contains_nul(cwd.native())) return refusal("cwd");
  if (!arguments.is_object()) return std::nullopt;
  const auto holds = [&](std::string_view key) {
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() &&
           base::contains_nul(it->get_ref<const std::string&>());
  };
  for (const ToolPlace& place : places.places) {
    if (holds(place.argument)) return refusal(place.argument);
  }
  for (const std::string_view key : places.texts) {
    if (holds(key)) return refusal(key);
  }
  return std::nullopt;
}

std::optional<std::string> nul_parameter_refusal(const nlohmann::json& arguments,
                                                 std::initializer_list<std::string_view> names) {
  if (!arguments.is_object()) return std::nullopt;
  // The order of the list decides the report: with a NUL in both "args" and "cwd", run_process
  // names "args".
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
  // These lists are written out by hand, so a new parameter that reaches the started program must
  // be added here to be searched.
  if (tool_name == "run_process") {
    return nul_parameter_refusal(arguments, {"program", "args", "command", "cwd", "env"});
  }
  if (tool_name == "python_execute") {
    return nul_parameter_refusal(arguments, {"code", "packages", "args", "cwd", "env"});
  }
  return std::nullopt;
}

std::optional<std::string> nul_refusal(const Tool& tool, const nlohmann::json& arguments,
                                       const std::filesystem::path& cwd) {
  // A process tool's folder is also one of its parameters, answered as
  // the others are.
  if (auto refusal = spawn_argument_refusal(tool.name(), arguments)) return refusal;
  return nul_path_refusal(tool.places(), arguments, cwd);
}

}  // namespace tessaron::tools::util
