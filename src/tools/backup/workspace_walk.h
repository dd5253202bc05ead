#pragma once

// The walk over a workspace that finds its tracked files.

#include <filesystem>
#include <functional>
#include <string_view>

namespace tessaron::tools::backup {

// One tracked regular file found by the walk.
struct WalkEntry {
  // The file's path: the root joined with `relative`.
  const std::filesystem::path& path;
  // The path below the root, "/"-separated; empty when the root itself is
  // the file.
  std::string_view relative;
};

// Sees every directory the walk enters (tests and benchmarks count them).
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;
  // Called once per directory, before its entries are read.
  virtual void on_enter_directory(const std::filesystem::path& dir) = 0;
};

// Walks the tree at `root` depth-first, entries in the order the file system
// lists them, and calls `visit` for each tracked regular file (see
// is_tracked_file). A symbolic link at `root` is followed when it leads to a
// directory; no other symbolic link is followed and none is reported.
// Directories for which should_skip_dir holds, the root included, are
// neither reported nor entered. Entries that cannot be read (vanished files,
// unreadable directories) are passed over silently. Holds at most one
// directory handle open at a time. `observer` may be null.
void walk_tracked_files(const std::filesystem::path& root,
                        const std::function<void(const WalkEntry&)>& visit,
                        WalkObserver* observer = nullptr);

// The path of a file the walk reports, as the operating system would
// canonicalise it, given `canonical_root` (the canonical form of the walk's
// root). Below a walk that follows no links this is the root's canonical
// path joined with the relative path.
std::filesystem::path canonical_walk_path(const std::filesystem::path& canonical_root,
                                          std::string_view relative);

}  // namespace tessaron::tools::backup
