#pragma once

// Where tool calls find files named in a call's arguments (the per-user
// ".tessaron" directory is base::tessaron_user_dir in "base/home.h").

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::tools::util {

// Anchors `path`, taken from a tool call's arguments, to the call's working
// directory `cwd`: an absolute path (one that begins with "/") is returned
// unchanged; any other path is `cwd` joined with `path` by "/". Nothing else
// is done: no "~" expansion, no folding of "." or "..", no link resolution,
// no check that the result exists or stays inside `cwd`. Never fails.
std::filesystem::path resolve_path(std::string_view path, const std::filesystem::path& cwd);

// The refusal of a call whose paths hold a NUL byte. The system calls would
// see only the text before it, so the file touched would not be the one the
// permission policy and the guard judged; such a call is refused before
// either looks at it, and before any file-system call. Looked at: `cwd`
// (the base of the tool's relative paths), then, when they are strings,
// "file_path" (read, write, edit), "path" (ls, glob, grep, preview_media,
// ocr), "pattern" (glob, grep) and "include" (grep). The refusal is the
// tool's own error form, "{what} contains a NUL byte" after
//   read "Error reading file: ", write "Error writing file: ",
//   edit "Error editing file: ", ls "List directory failed: ",
//   glob, grep, preview_media, ocr "Error: ",
// with {what} "cwd" or the argument's key. None for a call without such a
// byte, and for every other tool (the process tools refuse theirs on their
// own).
std::optional<std::string> nul_path_refusal(std::string_view tool_name,
                                            const nlohmann::json& arguments,
                                            const std::filesystem::path& cwd);

// The extension of the file name `name`: the text after its last dot; empty
// when it has no dot or only a leading one, or when it is not UTF-8.
std::string file_name_extension(const std::string& name);

}  // namespace tessaron::tools::util
