#include "tools/backup/own_folders.h"

#include <utility>

namespace tessaron::tools::backup {
namespace {

void add_directory(const std::filesystem::path& path, FileIdSet& ids) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ids.insert(file_id(st));
  }
}

}  // namespace

OwnFolders::OwnFolders(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {
  for (const auto& path : paths_) add_directory(path, fixed_);
}

FileIdSet OwnFolders::ids() const {
  FileIdSet ids = fixed_;
  for (const auto& path : paths_) add_directory(path, ids);
  return ids;
}

}  // namespace tessaron::tools::backup
