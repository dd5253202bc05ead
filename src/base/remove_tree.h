#pragma once

// Listing, walking and removing directory trees through descriptors, never
// following a symbolic link: a link found anywhere in the tree (also one
// that replaced a directory while the walk ran) is removed itself, and its
// target is left alone. For directories that other processes can write into.
//
// One walk for every tree: each level of it is held through the process's
// descriptor budget while it has room and otherwise let go and reached again
// by its name from the nearest level still held (held_folders.h), so a tree
// of any depth is walked and removed with a few descriptors, never one per
// level, whatever the limit on descriptors. A call of the walk's own refused
// for want of a descriptor (EMFILE, ENFILE) lets go of a level and is tried
// again. What the walk keeps besides: the names of the folders still to
// enter on each level of the way it is on.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tessaron::base {

class DescriptorBudget;

// The names in the directory open at `fd` (closed here), "." and ".." left
// out, each with its type as the directory reports it (DT_*). Fails with
// the errno value.
Result<std::vector<std::pair<std::string, unsigned char>>, int> list_open_dir(
    int fd, FileOps& ops = posix_file_ops());

// How a walk goes.
struct TreeWalkOptions {
  // Looked at before each entry: a stop ends the walk with ECANCELED, and
  // what was done stays done.
  std::stop_token stop;
  // A folder without its owner's read, write or search bit is given them
  // (0700) before it is entered: for trees of the program's own (its
  // checkpoint store, its scratch folders, a test's folder) where a folder
  // kept a user's read-only mode. The change is made through the folder's
  // own descriptor path (no link is followed).
  bool give_owner_rights = false;
  // The budget the levels are held through; null: the process's.
  DescriptorBudget* budget = nullptr;
};

// What a walk tells its caller, entry by entry. Each call answers 0, or the
// errno value that ends the walk with it.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // An entry that is no folder (a link included) of the folder open at
  // `folder` (O_RDONLY), `type` as listed (DT_*; never DT_UNKNOWN: such an
  // entry is looked at first).
  virtual int entry(int folder, const std::string& name, unsigned char type) = 0;
  // The folder `name` was entered (opened as `fd`, `st` its metadata);
  // `depth` 0 for the top of the walk.
  virtual int entered(const std::string& /*name*/, int /*fd*/, const struct stat& /*st*/,
                      std::size_t /*depth*/) {
    return 0;
  }
  // Everything below the folder `name` of `parent` was visited.
  virtual int left(int /*parent*/, const std::string& /*name*/) { return 0; }
  // The folder `name` (`st` its metadata as judged) could not be entered or
  // listed for `error`: 0 passes it over (what is below it is not walked),
  // anything else ends the walk. By default the walk ends with `error`.
  virtual int passed_over(const std::string& /*name*/, const struct stat& /*st*/, int error) {
    return error;
  }
};

// Walks the entry `name` (one plain name) of the directory open at `dir_fd`,
// which stays open, depth first: an entry that is no folder is handed to
// `visitor.entry` as it is; a folder is entered and all below it walked.
// Nothing at the name is success. Fails with the errno value of the first
// step that failed (ESTALE where a folder let go was replaced meanwhile),
// or the visitor's.
Result<void, int> walk_tree_at(int dir_fd, const std::string& name, TreeVisitor& visitor,
                               FileOps& ops = posix_file_ops(),
                               const TreeWalkOptions& options = {});

// Removes the directory at `path` with everything in it; a link or file at
// `path` itself is removed as such; nothing there is success. Fails with the
// errno value of the first step that failed; what was removed stays removed.
// It takes remove_tree_at's steps relative to the process's directory
// (AT_FDCWD): a seam sees fstatat, unlinkat and openat.
Result<void, int> remove_tree(const std::filesystem::path& path, FileOps& ops = posix_file_ops(),
                              const TreeWalkOptions& options = {});

// The same for the entry `name` (one plain name) of the directory open at
// `dir_fd`, which stays open: the entry is looked at without following a
// link (fstatat AT_SYMLINK_NOFOLLOW), so a link there is removed itself and
// the removal stays below that directory whatever happens to the path that
// led to it. A plain name too long for the directory (ENAMETOOLONG) names
// nothing there: success.
Result<void, int> remove_tree_at(int dir_fd, const std::string& name,
                                 FileOps& ops = posix_file_ops(),
                                 const TreeWalkOptions& options = {});

}  // namespace tessaron::base
