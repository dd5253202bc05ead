#pragma once

// Where tool calls find files named in a call's arguments (the per-user
// ".tessaron" directory is base::tessaron_user_dir in "base/home.h").

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron::tools::util {

// Anchors `path`, taken from a tool call's arguments, to the call's working
// directory `cwd`: an absolute path (one that begins with "/") is returned
// unchanged; any other path is `cwd` joined with `path` by "/". Nothing else
// is done: no "~" expansion, no folding of "." or "..", no link resolution,
// no check that the result exists or stays inside `cwd`. Never fails.
std::filesystem::path resolve_path(std::string_view path, const std::filesystem::path& cwd);

// The extension of the file name `name`: the text after its last dot; empty
// when it has no dot or only a leading one, or when it is not UTF-8.
std::string file_name_extension(const std::string& name);

}  // namespace tessaron::tools::util
