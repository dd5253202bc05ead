#pragma once

// The walk over a workspace that finds its tracked files.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "tools/backup/own_folders.h"

namespace tessaron::tools::backup {

// One tracked file found by the walk: the listing says it is a regular file
// (or, where it says nothing, its metadata read without following a link
// did). It may have changed since; act on it relative to `dir_fd`, without
// following a link.
struct WalkEntry {
  // The directory that holds the file, open for the duration of the visit.
  int dir_fd;
  // The file's name in that directory.
  std::string_view name;
  // The path below the root, "/"-separated.
  std::string_view relative;
};

// A directory the walk enters below its root, with its metadata as read
// through the descriptor the walk holds.
struct WalkDirectory {
  std::string_view relative;  // its path below the root, "/"-separated
  const struct stat& st;
};

// Sees every directory the walk enters (tests and benchmarks count them).
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;
  // Called once per directory, before its entries are read, with its path
  // below the root ("" for the root).
  virtual void on_enter_directory(std::string_view relative) = 0;
};

// Walks the tree below the directory open at `root_fd` depth-first, entries
// in the order the file system lists them, and calls `visit` for each
// tracked regular file (see is_tracked_file_name) and `visit_directory`
// (when given) for each directory it enters below the root. Every
// directory is opened relative to its parent without following a link
// (O_PATH: passing through needs only search permission), so no symbolic
// link is ever followed or reported, and a directory swapped for a link
// meanwhile is not entered. Directories for which should_skip_dir holds
// (the root too, judged by `root_name`, the last component of its path) and
// those whose identity is in `skip` are neither reported nor entered.
// Files that vanish meanwhile are passed over. A directory below the root
// whose entries cannot be read (one that may be searched but not read, or
// that could not be opened) is passed to `unlisted` (when given) with its
// path below the root and the errno value; nothing below it is visited,
// so the walk knows nothing of what it holds. Holds at most a few dozen
// directories open, however deep the tree. `observer` may be null. Returns
// 0, or the errno value of reading the root's own entries (EACCES for a
// root that may not be read): then nothing was visited.
int walk_tracked_files(
    int root_fd, std::string_view root_name, const FileIdSet& skip,
    const std::function<void(const WalkEntry&)>& visit, WalkObserver* observer = nullptr,
    const std::function<void(const WalkDirectory&)>& visit_directory = {},
    const std::function<void(std::string_view relative, int error)>& unlisted = {});

// The path of a file the walk reports below `canonical_root` (the canonical
// form of the walk's root): the two joined by "/".
std::filesystem::path canonical_walk_path(const std::filesystem::path& canonical_root,
                                          std::string_view relative);

}  // namespace tessaron::tools::backup
