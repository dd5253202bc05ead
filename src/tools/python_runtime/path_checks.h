#pragma once

// The path checks the managed runtime's rules are written in.

#include <filesystem>
#include <optional>

#include "tools/process/path_parts.h"

namespace tessaron::tools::python_runtime {

// True when the file system has an entry at `path`, links followed (any
// kind of entry).
using process::path_exists;

// The canonical path (links resolved, absolute), or `path` unchanged when
// that fails. Never throws (apart from std::bad_alloc).
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// The canonical path of the directory at `path` (links followed; the path
// unchanged when it cannot be made canonical), or none when nothing is there
// or it is not a directory. Never throws (apart from std::bad_alloc).
std::optional<std::filesystem::path> canonical_directory(const std::filesystem::path& path);

}  // namespace tessaron::tools::python_runtime
