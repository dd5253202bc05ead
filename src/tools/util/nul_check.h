#pragma once

// The boundary rule for text a tool hands to the system as a C string (a
// program, its arguments, a working directory, environment names and
// values): one holding a NUL byte is refused before anything judges or uses
// it, since every check would see the whole text while the system acts on
// the part before the first NUL.

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::tools::util {

// "Parameter {name} must not contain a NUL byte" for the first of `names`
// (in that order) whose member of `arguments` holds one: a string, a string
// element of an array, or a name or string value of an object. Members of
// other types, and arguments that are not an object, pass (their own checks
// refuse them). Touches nothing; never throws (apart from std::bad_alloc).
std::optional<std::string> nul_parameter_refusal(const nlohmann::json& arguments,
                                                 std::initializer_list<std::string_view> names);

// The check a call of the built-in tool `tool_name` passes before its policy
// check, guard, file-system calls or spawn: nul_parameter_refusal over the
// parameters that tool hands to a program it starts:
//   run_process:    program, args, command, cwd, env
//   python_execute: code, packages, args, cwd, env
//   grep:           pattern, path, include
// Every other tool passes.
std::optional<std::string> spawn_argument_refusal(std::string_view tool_name,
                                                  const nlohmann::json& arguments);

}  // namespace tessaron::tools::util
