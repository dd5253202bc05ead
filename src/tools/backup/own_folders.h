#pragma once

// The runtime's own folders and files (the checkpoint folders, the session
// and image stores, the configuration, the lock file and the like; not the
// per-user ".tessaron" directory as a whole, which also holds the session
// scratch workspaces): never workspace content, whatever path leads there.
// A snapshot does not walk into them nor record them, and a rollback
// creates, restores and removes nothing inside them or of them, so a
// workspace that holds them (the home directory, say) never records or
// undoes the runtime's own files.

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/unique_fd.h"

namespace tessaron::tools::backup {

// A file's identity on this machine: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};
using FileIdSet = std::set<FileId>;

inline FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The identities of the own folders and files at one moment, with the
// descriptors that hold them: while this value lives, none of those files
// can be freed, so no other file can take one of their identities.
struct HeldIds {
  FileIdSet ids;
  std::vector<std::shared_ptr<const base::UniqueFd>> held;

  bool contains(const FileId& id) const { return ids.contains(id); }
};

// The own folders and files of a list of paths, held open: each directory or
// regular file a path leads to (links followed) is opened with O_PATH and
// kept open, so that its identity is never reused by a folder made later
// (an image store removed and a workspace folder made in its place). A path
// is looked at again on every ids(), so that a folder made later (an image
// store created by the first image) is held too; one that has been removed
// meanwhile (its link count 0) is let go, its identity leaving the set at
// the same moment. Thread-safe.
class OwnFolders {
 public:
  OwnFolders() = default;
  explicit OwnFolders(std::vector<std::filesystem::path> paths);

  // The identities held now, after looking at the paths again.
  HeldIds ids() const;

 private:
  struct Held {
    FileId id;
    std::shared_ptr<const base::UniqueFd> fd;
  };
  void refresh_locked() const;

  std::vector<std::filesystem::path> paths_;
  mutable std::mutex mu_;
  mutable std::vector<Held> held_;
};

}  // namespace tessaron::tools::backup
