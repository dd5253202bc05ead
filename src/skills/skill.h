#pragma once

// A skill: a directory marked by a SKILL.md file, or one Markdown file of a
// commands directory, read into a record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::skills {

// Where a skill was found. Text forms "user", "project", "agent".
enum class SkillSource { kUser = 0, kProject = 1, kAgent = 2 };

std::string_view skill_source_to_text(SkillSource source);
// The source named exactly by `text`, or none.
std::optional<SkillSource> skill_source_from_text(std::string_view text);

// A Python tool that a skill declares: a package and the executable it
// installs (the package's name when the file gives none).
struct SkillPythonTool {
  std::string package;
  std::string executable;

  bool operator==(const SkillPythonTool&) const = default;
};

// A Python script that a skill declares, with the packages it needs.
struct SkillPythonScript {
  std::string name;
  std::string path;
  std::vector<std::string> requirements;

  bool operator==(const SkillPythonScript&) const = default;
};

// The Python tools and scripts declared in a skill's body, in file order.
struct SkillPythonRuntime {
  std::vector<SkillPythonTool> tools;
  std::vector<SkillPythonScript> scripts;

  bool operator==(const SkillPythonRuntime&) const = default;
};

struct Skill {
  std::string name;         // always a valid skill name
  std::string description;  // empty when the file gives none
  std::string file_path;    // the file read, invalid UTF-8 replaced by U+FFFD
  std::string content;      // the body, when the reader asked for it
  SkillPythonRuntime python_runtime;
  bool disable_auto_invocation = false;
  SkillSource source = SkillSource::kUser;

  bool operator==(const Skill&) const = default;
};

}  // namespace tessaron::skills
