/*
 * Fills a Skill from front matter and body. build_skill_from_parsed does the work; the two raw
 * variants parse the text and choose its switches. The name is settled and checked first, so a
 * file with an invalid name yields none before its body is searched for the runtime.
 */
#include "skills/skill_builder.h"

#include "base/text.h"
#include "skills/python_runtime.h"

namespace tessaron::skills {
namespace {

// Null both for an absent key and for a Bool or Integer, so "name: 42" falls back while a quoted
// 42 is used as the name. The pointer refers into `parsed` and lasts no longer than that entry.
const std::string* text_value(const ParsedFrontMatter& parsed, const std::string& key) {
  const auto it = parsed.keys.find(key);
  return it == parsed.keys.end() ? nullptr : std::get_if<std::string>(&it->second);
}

// Whether `key` is present, and then whether it is Bool true.
std::optional<bool> flag_value(const ParsedFrontMatter& parsed, const std::string& key) {
  const auto it = parsed.keys.find(key);
  if (it == parsed.keys.end()) return std::nullopt;
  const bool* flag = std::get_if<bool>(&it->second);
  // A present key of another type, such as the text "yes", gives false and not none, so the caller
  // does not go on to its second key.
  return flag != nullptr && *flag;
}

}  // namespace

std::optional<Skill> build_skill_from_parsed(const ParsedFrontMatter& parsed,
                                             const std::filesystem::path& path,
                                             std::string_view fallback_name, SkillSource source,
                                             const BuildSwitches& switches) {
  const std::string* name = text_value(parsed, "name");
  Skill skill;
  skill.name = name != nullptr ? *name : std::string(fallback_name);
  if (!is_valid_skill_name(skill.name)) return std::nullopt;
  if (const std::string* description = text_value(parsed, "description")) {
    skill.description = *description;
  }
  std::optional<bool> disabled = flag_value(parsed, "disable-auto-invocation");
  // Tests for absence, not for false: "disable-auto-invocation: false" wins over
  // "disable-model-invocation: true".
  if (!disabled && switches.model_invocation) {
    disabled = flag_value(parsed, "disable-model-invocation");
  }
  skill.disable_auto_invocation = disabled.value_or(false);
  skill.file_path = base::decode_utf8_lossy(path.native());
  if (switches.content) skill.content = parsed.body;
  // Reads parsed.body, not skill.content, which stays empty when the content switch is off.
  if (switches.runtime) skill.python_runtime = parse_python_runtime(parsed.body);
  skill.source = source;
  return skill;
}

std::optional<Skill> build_skill_from_raw(std::string_view text, const std::filesystem::path& path,
                                          std::string_view fallback_name, SkillSource source,
                                          bool model_invocation, bool content) {
  return build_skill_from_parsed(
      parse_frontmatter(text), path, fallback_name, source,
      {.model_invocation = model_invocation, .content = content, .runtime = true});
}

std::optional<Skill> build_skill_from_frontmatter_raw(std::string_view text,
                                                      const std::filesystem::path& path,
                                                      std::string_view fallback_name,
                                                      SkillSource source, bool model_invocation,
                                                      bool mode) {
  return build_skill_from_parsed(
      parse_frontmatter(text), path, fallback_name, source,
      {.model_invocation = model_invocation, .content = mode, .runtime = mode});
}

bool is_valid_skill_name(std::string_view name) {
  // The empty test must come first, since front() and back() need at least one character.
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string_view::npos) return false;
  for (char c : name) {
    // Also refuses upper case, "_", ".", "/" and the bytes of non-ASCII characters.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace tessaron::skills
