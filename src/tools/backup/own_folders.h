#pragma once

// The runtime's own folders (its per-user ".tessaron" directory, the session
// and image stores): never workspace content, whatever path leads there. A
// snapshot does not walk into them and a rollback creates, restores and
// removes nothing inside them, so a workspace that holds them (the home
// directory, say) never records or undoes the runtime's own files.

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <set>
#include <vector>

namespace tessaron::tools::backup {

// A file's identity on this machine: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};
using FileIdSet = std::set<FileId>;

inline FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The identities of a list of folders. Those that exist when the value is
// made are kept; the paths are looked at again by ids(), so that a folder
// made later (an image store created by the first image) is known too.
// Looking again can only add identities, never drop one. Thread-safe after
// construction.
class OwnFolders {
 public:
  OwnFolders() = default;
  // Stats each path (links followed); what does not exist is left for later.
  explicit OwnFolders(std::vector<std::filesystem::path> paths);

  // The identities found at construction and those the paths lead to now.
  FileIdSet ids() const;

 private:
  std::vector<std::filesystem::path> paths_;
  FileIdSet fixed_;
};

}  // namespace tessaron::tools::backup
