/*
 * Maps a skill's source to its text form and back, matching case exactly.
 */
#include "skills/skill.h"

namespace tessaron::skills {

std::string_view skill_source_to_text(SkillSource source) {
  switch (source) {
    case SkillSource::kUser:
      return "user";
    case SkillSource::kProject:
      return "project";
    case SkillSource::kAgent:
      return "agent";
  }
  // Reached only when the value is none of the enumerators, as after a cast.
  return "user";
}

std::optional<SkillSource> skill_source_from_text(std::string_view text) {
  if (text == "user") return SkillSource::kUser;
  if (text == "project") return SkillSource::kProject;
  if (text == "agent") return SkillSource::kAgent;
  return std::nullopt;
}

}  // namespace tessaron::skills
