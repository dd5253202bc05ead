#pragma once

// Listing and removing directory trees through descriptors, never following
// a symbolic link: a link found anywhere in the tree (also one that replaced
// a directory while the walk ran) is removed itself, and its target is left
// alone. For directories that other processes can write into.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tessaron::base {

// The names in the directory open at `fd` (closed here), "." and ".." left
// out, each with its type as the directory reports it (DT_*). Fails with
// the errno value.
Result<std::vector<std::pair<std::string, unsigned char>>, int> list_open_dir(
    int fd, FileOps& ops = posix_file_ops());

// Removes the directory at `path` with everything in it; a link or file at
// `path` itself is removed as such; nothing there is success. Fails with the
// errno value of the first step that failed; what was removed stays removed.
// It takes remove_tree_at's steps relative to the process's directory
// (AT_FDCWD): a seam sees fstatat, unlinkat and openat.
Result<void, int> remove_tree(const std::filesystem::path& path, FileOps& ops = posix_file_ops());

// The same for the entry `name` (one plain name) of the directory open at
// `dir_fd`, which stays open: the entry is looked at without following a
// link (fstatat AT_SYMLINK_NOFOLLOW), so a link there is removed itself and
// the removal stays below that directory whatever happens to the path that
// led to it. A plain name too long for the directory (ENAMETOOLONG) names
// nothing there: success.
Result<void, int> remove_tree_at(int dir_fd, const std::string& name,
                                 FileOps& ops = posix_file_ops());

}  // namespace tessaron::base
