#pragma once

// Where tool calls find files: paths named in a call's arguments and the
// per-user ".tessaron" directory. Neither function touches the file system.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaron::tools::util {

// Anchors `path`, taken from a tool call's arguments, to the call's working
// directory `cwd`: an absolute path (one that begins with "/") is returned
// unchanged; any other path is `cwd` joined with `path` by "/". Nothing else
// is done: no "~" expansion, no folding of "." or "..", no link resolution,
// no check that the result exists or stays inside `cwd`. Never fails.
std::filesystem::path resolve_path(std::string_view path, const std::filesystem::path& cwd);

// The home directory joined with ".tessaron" and then with `sub` (a relative
// path such as "checkpoints"). The home directory is the environment
// variable HOME, or USERPROFILE when HOME is not set; a variable set to the
// empty text counts as set (the result is then relative, ".tessaron/<sub>").
// Returns nullopt when neither variable is set. Reads the environment on
// every call; not safe against a concurrent setenv().
std::optional<std::filesystem::path> tessaron_user_dir(const std::filesystem::path& sub);

}  // namespace tessaron::tools::util
