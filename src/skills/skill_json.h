#pragma once

// The JSON side of the skills methods: discovery options from request
// params, and skills as generic objects (keys sorted).

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "skills/discovery.h"
#include "skills/skill.h"

namespace tessaron::skills {

// The places to scan from a request's params; never fails. Params that are
// absent or not an object give empty lists and no directories.
//   "extra_dirs": its string elements, in order;
//   "commands_dirs": one entry per element that is an object with a string
//     "dir"; "source" exactly "user" -> User, "agent" -> Agent, anything else
//     (also absent or not a string) -> Project;
//   "user_dir", "project_dir": when they are strings.
SkillDiscoveryOptions resolve_options(const std::optional<nlohmann::json>& params);

// {"scripts": [{"name", "path", "requirements": [..]}],
//  "tools": [{"executable", "package"}]}, in declaration order.
nlohmann::json skill_python_runtime_json(const Skill& skill);

// {"description", "disable_auto_invocation", "file_path", "name",
//  "python_runtime", "source"}.
nlohmann::json skill_summary_json(const Skill& skill);

// The summary with "content" added.
nlohmann::json skill_detail_json(const Skill& skill);

}  // namespace tessaron::skills
