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
  return skill_source_from_text(*text).value_or(SkillSource::kProject);
}

}  // namespace

SkillDiscoveryOptions resolve_options(const std::optional<json>& params) {
  SkillDiscoveryOptions options;
  if (!params || !params->is_object()) return options;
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
  options.user_dir = string_member(*params, "user_dir");
  options.project_dir = string_member(*params, "project_dir");
  return options;
}

json skill_python_runtime_json(const Skill& skill) {
  json tools = json::array();
  for (const SkillPythonTool& tool : skill.python_runtime.tools) {
    tools.push_back({{"package", tool.package}, {"executable", tool.executable}});
  }
  json scripts = json::array();
  for (const SkillPythonScript& script : skill.python_runtime.scripts) {
    scripts.push_back(
        {{"name", script.name}, {"path", script.path}, {"requirements", script.requirements}});
  }
  return {{"tools", std::move(tools)}, {"scripts", std::move(scripts)}};
}

json skill_summary_json(const Skill& skill) {
  return {{"name", skill.name},
          {"description", skill.description},
          {"file_path", skill.file_path},
          {"source", std::string(skill_source_to_text(skill.source))},
          {"disable_auto_invocation", skill.disable_auto_invocation},
          {"python_runtime", skill_python_runtime_json(skill)}};
}

json skill_detail_json(const Skill& skill) {
  json object = skill_summary_json(skill);
  object["content"] = skill.content;
  return object;
}

}  // namespace tessaron::skills
