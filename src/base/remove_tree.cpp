#include "base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessaron::base {
namespace {

// Removes everything inside the directory open at `dir_fd` (closed here).
Result<void, int> remove_contents(int dir_fd, FileOps& ops) {
  const int walk_fd = ops.openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (walk_fd < 0) {
    const int error = errno;
    ops.close(dir_fd);
    return Err(error);
  }
  auto entries = list_open_dir(walk_fd, ops);
  if (!entries) {
    ops.close(dir_fd);
    return Err(entries.error());
  }
  for (const auto& [name, type] : *entries) {
    bool directory = type == DT_DIR;
    if (!directory) {
      if (ops.unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // An unknown type that turns out to be a directory.
      if (errno != EISDIR && errno != EPERM) {
        const int error = errno;
        ops.close(dir_fd);
        return Err(error);
      }
      directory = true;
    }
    // O_NOFOLLOW: a link that replaced the directory is removed, not entered.
    const int child =
        ops.openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (child < 0) {
      if (errno == ENOENT) continue;
      if (errno == ENOTDIR || errno == ELOOP) {
        if (ops.unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      }
      const int error = errno;
      ops.close(dir_fd);
      return Err(error);
    }
    if (auto ok = remove_contents(child, ops); !ok) {
      ops.close(dir_fd);
      return ok;
    }
    if (ops.unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int error = errno;
      ops.close(dir_fd);
      return Err(error);
    }
  }
  ops.close(dir_fd);
  return {};
}

}  // namespace

Result<std::vector<std::pair<std::string, unsigned char>>, int> list_open_dir(int fd,
                                                                              FileOps& ops) {
  DIR* dir = ops.fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ops.close(fd);
    return Err(error);
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  int error = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ops.readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), entry->d_type);
  }
  ops.closedir(dir);
  if (error != 0) return Err(error);
  return entries;
}

Result<void, int> remove_tree(const std::filesystem::path& path, FileOps& ops) {
  return remove_tree_at(AT_FDCWD, path.native(), ops);
}

Result<void, int> remove_tree_at(int dir_fd, const std::string& name, FileOps& ops) {
  const char* entry = name.c_str();
  struct stat st {};
  if (ops.fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A plain name too long for the folder names nothing there.
    if (errno == ENOENT || (errno == ENAMETOOLONG && name.find('/') == std::string::npos)) {
      return {};
    }
    return Err(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (ops.unlinkat(dir_fd, entry, 0) == 0 || errno == ENOENT) return {};
    return Err(errno);
  }
  const int fd = ops.openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Err(errno);
  }
  if (auto ok = remove_contents(fd, ops); !ok) return ok;
  if (ops.unlinkat(dir_fd, entry, AT_REMOVEDIR) != 0 && errno != ENOENT) return Err(errno);
  return {};
}

}  // namespace tessaron::base
