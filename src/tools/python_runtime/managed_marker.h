#pragma once

// The mark the managed runtime leaves in a directory it made (a virtual
// environment it created, a session scratch directory it took over while
// empty), so that it later rewrites or removes only what it can show to be
// its own. The mark names the directory it lies in by device and inode: a
// copy of the directory, or a mark shipped in a cloned repository, names
// another directory and does not count.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaron::tools::python_runtime {

// The mark's file name inside the marked directory.
inline constexpr std::string_view kManagedMarkerName = ".tessaron-managed";

// Writes the mark into the directory open at `dir_fd` (write_if_changed_at;
// `shown` is the directory's path in messages).
base::Result<void, std::string> mark_managed_directory(int dir_fd,
                                                       const std::filesystem::path& shown);

// True when the directory open at `dir_fd` holds a mark that names it.
bool is_marked_managed(int dir_fd);

// Opens `dir` without following a link at its last component and answers
// is_marked_managed; false when it is missing, a link or not a directory.
bool is_managed_directory(const std::filesystem::path& dir);

}  // namespace tessaron::tools::python_runtime
