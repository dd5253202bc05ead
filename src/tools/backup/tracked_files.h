#pragma once

// Which workspace files the snapshots around process runs track, and which
// directories they never enter.

#include <filesystem>
#include <string_view>

namespace tessaron::tools::backup {

// True when the file name of `path` marks a tracked file: its extension (the
// part after the last "."; a name whose only "." is its first character has
// none) is valid UTF-8 and, lower-cased in ASCII, one of the source,
// configuration, data and document extensions (rs, ts, py, json, md, ...);
// or the whole name is exactly, with case, one of the well-known names
// (".env", "Makefile", "Dockerfile", ...).
bool is_tracked_file(const std::filesystem::path& path);
bool is_tracked_file_name(std::string_view file_name);

// True when a directory named `name` is neither reported nor entered:
// ".git", "dist", ".tox", "build", ".venv", ".next", ".nuxt", "target",
// ".turbo", ".output", "__pycache__", ".mypy_cache", "node_modules".
// Case-sensitive.
bool should_skip_dir(std::string_view name);

}  // namespace tessaron::tools::backup
