#pragma once

// The boundary rule for text a tool hands to the system as a C string (a
// path, a program, its arguments, a working directory, environment names and
// values): one holding a NUL byte is refused before anything judges or uses
// it, since every check would see the whole text while the system acts on
// the part before the first NUL. Nothing here touches the file system.

#include <filesystem>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace tessaron::tools::util {

// The refusal of a call of a tool with places (Tool::places) whose paths
// hold a NUL byte. Looked at: `cwd` (the base of the tool's relative
// paths), then each declared place's argument, then the declared texts,
// when they are strings. The refusal is the tool's own error form,
// "{nul_prefix}{what} contains a NUL byte", with {what} "cwd" or the
// argument's key. None for a call without such a byte, and for a tool
// without places.
std::optional<std::string> nul_path_refusal(const ToolPlaces& places,
                                            const nlohmann::json& arguments,
                                            const std::filesystem::path& cwd);

// "Parameter {name} must not contain a NUL byte" for the first of `names`
// (in that order) whose member of `arguments` holds one: a string, a string
// element of an array, or a name or string value of an object. Members of
// other types, and arguments that are not an object, pass (their own checks
// refuse them).
std::optional<std::string> nul_parameter_refusal(const nlohmann::json& arguments,
                                                 std::initializer_list<std::string_view> names);

// nul_parameter_refusal over the parameters a process tool hands to the
// program it starts:
//   run_process:    program, args, command, cwd, env
//   python_execute: code, packages, args, cwd, env
// Every other tool passes.
std::optional<std::string> spawn_argument_refusal(std::string_view tool_name,
                                                  const nlohmann::json& arguments);

// The check every call of `tool` passes before its policy check, guard,
// file-system calls or spawn: nul_path_refusal on its places, then
// spawn_argument_refusal.
std::optional<std::string> nul_refusal(const Tool& tool, const nlohmann::json& arguments,
                                       const std::filesystem::path& cwd);

}  // namespace tessaron::tools::util
