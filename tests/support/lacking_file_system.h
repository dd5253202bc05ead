#pragma once

// File systems that lack some calls, answered as they answer: a FileOps a
// rollback is given instead of the plain calls, so that its fallbacks run
// on any test machine.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/atomic_file.h"

namespace tessaron::test {

struct FileSystemProfile {
  const char* name;
  bool no_exchange = false;      // renameat2 RENAME_EXCHANGE: EINVAL
  bool no_noreplace = false;     // renameat2 RENAME_NOREPLACE: EINVAL
  bool no_link = false;          // linkat: EPERM
  bool no_syncfs = false;        // syncfs: EINVAL
  bool no_folder_flush = false;  // fsync of a folder: EINVAL
  bool folds_case = false;       // names that differ only in ASCII case are one
  // fchmod acts on the path the file was opened by, as FUSE file systems
  // that keep no handle (sshfs) do: one no longer at that path fails (ENOENT).
  bool attributes_by_path = false;
  // Node numbers are derived from the path a node is reached by, as FUSE
  // mounts that keep no numbers of their own give them: everything but a
  // folder is numbered by where it stands now, so a file made again at a
  // name, or saved there by rename, has the number of the one before it,
  // and a file renamed takes the number of its new name.
  bool numbers_by_path = false;
};

inline const FileSystemProfile kFileSystemProfiles[] = {
    {"plain"},
    {"nfs", /*no_exchange=*/true, /*no_noreplace=*/true},
    {"exfat", /*no_exchange=*/true, false, /*no_link=*/true},
    {"fat", /*no_exchange=*/true, false, /*no_link=*/true, false, false, /*folds_case=*/true},
    {"fuse", /*no_exchange=*/true, /*no_noreplace=*/true, /*no_link=*/true, false, false, false,
     /*attributes_by_path=*/true},
    {"refused-flush", false, false, false, /*no_syncfs=*/true, /*no_folder_flush=*/true},
    {"fuse-folded", /*no_exchange=*/true, /*no_noreplace=*/true, /*no_link=*/true, false, false,
     /*folds_case=*/true, /*attributes_by_path=*/true},
    {"fuse-numbered-by-path", /*no_exchange=*/true, /*no_noreplace=*/true, /*no_link=*/true, false,
     false, false, /*attributes_by_path=*/true, /*numbers_by_path=*/true},
};

// Answers as `profile` says; everything else is the plain call. A folding
// file system is shown by its effect on one folder's names: after a call
// that makes, replaces or removes a name, every other spelling of it in
// that folder (differing in ASCII case only) follows, leading to the same
// file or gone with it, as the one entry of a folding folder does. A test
// makes the spellings it starts from itself (hard links).
class LackingFileSystem final : public base::FileOps {
 public:
  explicit LackingFileSystem(const FileSystemProfile& profile) : profile_(profile) {}

  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned int flags) override {
    if (((flags & RENAME_EXCHANGE) != 0 && profile_.no_exchange) ||
        ((flags & RENAME_NOREPLACE) != 0 && profile_.no_noreplace)) {
      errno = EINVAL;
      return -1;
    }
    if ((flags & RENAME_NOREPLACE) != 0 && spelled_otherwise(to_dir, to)) return -1;
    const int rc = ::renameat2(from_dir, from, to_dir, to, flags);
    if (rc == 0) {
      follow(to_dir, to);
      follow(from_dir, from);
    }
    return rc;
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    const int rc = ::renameat(from_dir, from, to_dir, to);
    if (rc == 0) {
      follow(to_dir, to);
      follow(from_dir, from);
    }
    return rc;
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    if (profile_.no_link) {
      errno = EPERM;
      return -1;
    }
    if (spelled_otherwise(to_dir, to)) return -1;
    const int rc = ::linkat(from_dir, from, to_dir, to, flags);
    if (rc == 0) follow(to_dir, to);
    return rc;
  }
  int unlinkat(int dir, const char* name, int flags) override {
    const int rc = ::unlinkat(dir, name, flags);
    if (rc == 0) follow(dir, name);
    return rc;
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0 && spelled_otherwise(dir, name)) return -1;
    // The plain FileOps call: within a step that holds many it is tried
    // again where short of a descriptor, as the program's own is.
    const int fd = base::FileOps::openat(dir, name, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0) follow(dir, name);
    return fd;
  }
  int symlinkat(const char* target, int dir, const char* name) override {
    if (spelled_otherwise(dir, name)) return -1;
    const int rc = ::symlinkat(target, dir, name);
    if (rc == 0) follow(dir, name);
    return rc;
  }
  int syncfs(int fd) override {
    if (profile_.no_syncfs) {
      errno = EINVAL;
      return -1;
    }
    return ::syncfs(fd);
  }
  int fchmod(int fd, mode_t mode) override {
    if (profile_.attributes_by_path) {
      char link[PATH_MAX + 1];
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(proc.c_str(), link, PATH_MAX);
      if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)).ends_with(" (deleted)")) {
        errno = ENOENT;
        return -1;
      }
    }
    return ::fchmod(fd, mode);
  }
  int fstat(int fd, struct stat* out) override {
    if (::fstat(fd, out) != 0) return -1;
    if (profile_.numbers_by_path) number_by_path(fd_path(fd), *out);
    return 0;
  }
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    if (::fstatat(dir, name, out, flags) != 0) return -1;
    if (profile_.numbers_by_path) {
      const bool itself = name[0] == '\0' && (flags & AT_EMPTY_PATH) != 0;
      number_by_path(itself ? fd_path(dir) : fd_path(dir) + "/" + name, *out);
    }
    return 0;
  }
  int fsync(int fd) override {
    struct stat st;
    if (profile_.no_folder_flush && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    return ::fsync(fd);
  }

 private:
  // Where the node open at `fd` stands now (one removed: where it stood).
  static std::string fd_path(int fd) {
    char link[PATH_MAX + 1];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, PATH_MAX);
    if (n <= 0) return proc;
    std::string path(link, static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return path;
  }

  // Gives everything but a folder the number of `path` (never 0).
  static void number_by_path(const std::string& path, struct stat& st) {
    if (S_ISDIR(st.st_mode)) return;
    std::uint64_t number = 0xcbf29ce484222325ULL;
    for (const unsigned char c : path) number = (number ^ c) * 0x100000001b3ULL;
    st.st_ino = static_cast<ino_t>(number | 1);
  }

  static std::string folded(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  // Whether another spelling of `name` stands in the folder open at `dir`
  // (errno EEXIST then): the one entry of a folding folder is taken.
  bool spelled_otherwise(int dir, const char* name) const {
    if (!profile_.folds_case) return false;
    bool found = false;
    if (DIR* listing = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
      while (const dirent* entry = ::readdir(listing)) {
        if (std::string(entry->d_name) != name && folded(entry->d_name) == folded(name))
          found = true;
      }
      ::closedir(listing);
    }
    if (found) errno = EEXIST;
    return found;
  }

  // Every other spelling of `name` in the folder open at `dir` follows it:
  // those listed there now, and those it had before (a folding folder has
  // one entry for all of them, so a name made again answers to each).
  void follow(int dir, const char* name) {
    if (!profile_.folds_case) return;
    const int saved = errno;
    struct stat dir_st;
    if (::fstat(dir, &dir_st) != 0) return;
    std::set<std::string>& spellings =
        spellings_[std::tuple(dir_st.st_dev, dir_st.st_ino, folded(name))];
    if (DIR* listing = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
      while (const dirent* entry = ::readdir(listing)) {
        if (folded(entry->d_name) == folded(name)) spellings.insert(entry->d_name);
      }
      ::closedir(listing);
    }
    struct stat st;
    const bool there = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
    for (const std::string& other : spellings) {
      if (other == name) continue;
      ::unlinkat(dir, other.c_str(), 0);
      if (there) ::linkat(dir, name, dir, other.c_str(), 0);
    }
    errno = saved;
  }

  std::map<std::tuple<dev_t, ino_t, std::string>, std::set<std::string>> spellings_;
  FileSystemProfile profile_;
};

}  // namespace tessaron::test
