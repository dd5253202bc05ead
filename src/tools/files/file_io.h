#pragma once

// Whole-file reads and in-place writes of regular files for the file tools.
// Devices, FIFOs and sockets are refused before any byte moves: reading the
// process's own stdin or an endless device, or writing into stdout, would
// break the calling protocol or never end.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaron::tools::files {

// The error text of a refused non-regular file.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The whole content of `path` (links followed). Fails with the system's
// error text (e.g. "No such file or directory", "Is a directory") or
// kNotRegularFile. Files whose size reads 0 (as under /proc) are still read
// to their end.
base::Result<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// Replaces the content of `path` with `content` in place (created with mode
// 0666 minus the umask when missing; links followed; no temporary file).
// An existing non-regular file is refused with kNotRegularFile before it is
// truncated. Fails with the system's error text.
base::Result<void, std::string> write_regular_file(const std::filesystem::path& path,
                                                   std::string_view content);

}  // namespace tessaron::tools::files
