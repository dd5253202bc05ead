#pragma once

// Lexical path pieces with the platform's component rules: "/" separates,
// empty and "." components are skipped (a leading "." of a relative path is
// kept), a trailing separator does not count. Nothing touches the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::tools::process {

// The last component when it is a name (not "." or ".." or the root).
std::optional<std::string> path_file_name(std::string_view path);

// The path without its last component ("a" -> "", "/a" -> "/"); none for
// the root and for an empty path.
std::optional<std::string> path_parent(std::string_view path);

// The number of components, the root counting as one ("/usr" -> 2).
std::size_t path_component_count(std::string_view path);

// The path's text with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when the file system has an entry there (links followed).
bool path_exists(const std::filesystem::path& path);

}  // namespace tessaron::tools::process
