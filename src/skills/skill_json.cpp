/*
 * Converts request params into discovery options and skills into JSON objects. Input is read
 * leniently: each value's type is tested before it is taken, and a misfit is passed over, where a
 * plain get would throw. On the way out the detail object extends the summary, which embeds the
 * runtime object, so a member added to the summary appears in both.
 */
#include "skills/skill_json.h"

#include <nlohmann/json.hpp>

namespace tessaron::skills {
namespace {

using nlohmann::json;

std::optional<std::string> string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

SkillSource commands_source(const json& element) {
  const std::optional<std::string> text = string_member(element, "source");
  if (!text) return SkillSource::kProject;
  // Matching is exact, so "USER" gives kProject just as an absent source does.
  return skill_source_from_text(*text).value_or(SkillSource::kProject);
}

}  // namespace

SkillDiscoveryOptions resolve_options(const std::optional<json>& params) {
  SkillDiscoveryOptions options;
  if (!params || !params->is_object()) return options;
  // The array test matters because nlohmann iterates a plain value as one element: "extra_dirs":
  // "a" would otherwise count as a list.
  if (const auto it = params->find("extra_dirs"); it != params->end() && it->is_array()) {
    for (const json& element : *it) {
      if (element.is_string()) options.extra_dirs.push_back(element.get<std::string>());
    }
  }
  if (const auto it = params->find("commands_dirs"); it != params->end() && it->is_array()) {
    for (const json& element : *it) {
      if (!element.is_object()) continue;
      std::optional<std::string> dir = string_member(element, "dir");
      if (!dir) continue;
      options.commands_dirs.push_back(CommandsDir{std::move(*dir), commands_source(element)});
    }
  }
  // An explicit null is not a string, so it has the same effect as leaving the member out.
  options.user_dir = string_member(*params, "user_dir");
  options.project_dir = string_member(*params, "project_dir");
  return options;
}

// Objects are filled member by member: an initializer list would copy every
// value once more.
json skill_python_runtime_json(const Skill& skill) {
  // Starting from an array makes a skill without tools yield [] where a default json would yield
  // null.
  json tools = json::array();
  for (const SkillPythonTool& tool : skill.python_runtime.tools) {
    // The reference is used up before the next emplace_back, which may move the elements.
    json& item = tools.emplace_back(json::object());
    item["package"] = tool.package;
    item["executable"] = tool.executable;
  }
  json scripts = json::array();
  for (const SkillPythonScript& script : skill.python_runtime.scripts) {
    json& item = scripts.emplace_back(json::object());
    item["name"] = script.name;
    item["path"] = script.path;
    item["requirements"] = script.requirements;
  }
  json object = json::object();
  object["tools"] = std::move(tools);
  object["scripts"] = std::move(scripts);
  return object;
}

json skill_summary_json(const Skill& skill) {
  json object = json::object();
  object["name"] = skill.name;
  object["description"] = skill.description;
  object["file_path"] = skill.file_path;
  object["source"] = skill_source_to_text(skill.source);
  object["disable_auto_invocation"] = skill.disable_auto_invocation;
  object["python_runtime"] = skill_python_runtime_json(skill);
  return object;
}

json skill_detail_json(const Skill& skill) {
  json object = skill_summary_json(skill);
  object["content"] = skill.content;
  return object;
}

}  // namespace tessaron::skills
