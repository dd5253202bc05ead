#pragma once

// The request methods of skills:
//   "skills.discover" {"user_dir"?, "project_dir"?, "extra_dirs"?,
//                      "commands_dirs"?: [{"dir", "source"?}]}
//     -> {"skills": [summary...], "total": n}
//   "skills.get"      the same places and "name"
//     -> the summary with "content"
// A summary is {"description", "disable_auto_invocation", "file_path",
// "name", "python_runtime": {"scripts", "tools"}, "source"}.

#include "base/protocol.h"

namespace tessaron::core {

// Answers one request whose method begins with "skills.". Discovery never
// fails (unreadable places contribute nothing). Errors: -2 "missing
// params.name" (get without params, params not an object, or "name" not a
// string); -2 "skill not found: <name>"; -1 "unknown skills method:
// <method>" for any other method. Reads the directories afresh on every
// call; blocking; thread-safe. Never throws (apart from std::bad_alloc).
base::Response handle_skills_request(const base::Request& request);

}  // namespace tessaron::core
