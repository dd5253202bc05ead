#pragma once

// How the file tools reach what a call's path names, however long the
// path is: the path is resolved as the kernel resolves it
// (base::resolve_file_target), the folder that holds the entry is held
// open, and the entry is looked at and opened by its name in that folder.
// Only a single name longer than the file system allows fails; the length
// of the whole path never matters.

#include <sys/stat.h>

#include <string_view>

#include "base/path_resolution.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::tools::files {

// True when `system_text` is the system's text for ENOENT or ENOTDIR: a
// resolution that found nothing there, as against one that could not look
// (no permission, a loop, an I/O error), which knows nothing about it.
bool names_nothing(std::string_view system_text);

// The status of the entry `target` names, a link there not followed (the
// resolution already followed a final link; one put there since is seen
// as a link). An empty name is the folder itself. Returns 0, or the errno
// of the failed look: ENOENT when folders on the way are missing.
int stat_entry(const base::FileTarget& target, struct stat& st);

// An O_PATH descriptor of the folder `target` names (its name opened in
// its folder without following a link; the folder itself for an empty
// name), or the errno of the failed open: ENOENT when folders on the way
// are missing, ENOTDIR when the entry is no folder.
base::Result<base::UniqueFd, int> open_entry_folder(const base::FileTarget& target);

}  // namespace tessaron::tools::files
