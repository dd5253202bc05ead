#pragma once

// Turning the text of a skill file into a Skill.

#include <filesystem>
#include <optional>
#include <string_view>

#include "skills/frontmatter.h"
#include "skills/skill.h"

namespace tessaron::skills {

// What a reader wants besides the name, description and invocation flag.
struct BuildSwitches {
  // "disable-model-invocation" stands in for an absent
  // "disable-auto-invocation" (command files).
  bool model_invocation = false;
  // Keep the body as `content`.
  bool content = false;
  // Read the Python runtime section of the body.
  bool runtime = false;
};

// A skill from parsed front matter, or none when its name is not valid:
//   name: "name" when it is Text (even empty), else `fallback_name`;
//   description: "description" when Text, else empty;
//   disable_auto_invocation: when "disable-auto-invocation" is present,
//     whether it is Bool true; else, with `model_invocation`, the same for
//     "disable-model-invocation"; else false;
//   file_path: `path` as text, invalid UTF-8 replaced.
std::optional<Skill> build_skill_from_parsed(const ParsedFrontMatter& parsed,
                                             const std::filesystem::path& path,
                                             std::string_view fallback_name, SkillSource source,
                                             const BuildSwitches& switches);

// parse_frontmatter, then build_skill_from_parsed with the runtime read.
std::optional<Skill> build_skill_from_raw(std::string_view text, const std::filesystem::path& path,
                                          std::string_view fallback_name, SkillSource source,
                                          bool model_invocation, bool content);

// parse_frontmatter, then build_skill_from_parsed with content and runtime
// both set to `mode`.
std::optional<Skill> build_skill_from_frontmatter_raw(std::string_view text,
                                                      const std::filesystem::path& path,
                                                      std::string_view fallback_name,
                                                      SkillSource source, bool model_invocation,
                                                      bool mode);

// Not empty, only a-z, 0-9 and "-", no "-" at either end, no "--". No
// length limit.
bool is_valid_skill_name(std::string_view name);

}  // namespace tessaron::skills
