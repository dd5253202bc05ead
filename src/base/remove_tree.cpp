#include "base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/descriptor_budget.h"
#include "base/held_folders.h"
#include "base/unique_fd.h"

namespace tessaron::base {
namespace {

unsigned char listed_type(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

// The walk: the way from the base down to the folder it is in, held
// through the budget (HeldFolders), and for each level of it the folders
// still to enter there.
class Walk {
 public:
  Walk(int dir_fd, TreeVisitor& visitor, FileOps& ops, const TreeWalkOptions& options)
      : levels_(dir_fd, O_RDONLY,
                options.budget != nullptr ? *options.budget : DescriptorBudget::process()),
        visitor_(visitor),
        ops_(ops),
        options_(options) {}

  Result<void, int> run(const std::string& name) {
    if (const int error = step(name, /*top=*/true)) return Err(error);
    while (!levels_.empty()) {
      if (options_.stop.stop_requested()) return Err(ECANCELED);
      std::vector<std::string>& todo = pending_.back();
      if (!todo.empty()) {
        const std::string next = std::move(todo.back());
        todo.pop_back();
        if (const int error = step(next, /*top=*/false)) return Err(error);
        continue;
      }
      const std::string done = levels_.name(levels_.size());
      levels_.truncate(levels_.size() - 1);
      pending_.pop_back();
      auto parent = levels_.deepest();
      if (!parent) return Err(parent.error());
      if (const int error = visitor_.left(*parent, done)) return Err(error);
    }
    return {};
  }

 private:
  // Opens `name` in `dir` (the deepest level or the base, which letting go
  // never closes), letting go of a level while the call is refused for want
  // of a descriptor.
  int open_at(int dir, const char* name, int flags) {
    for (;;) {
      const int fd = ops_.openat(dir, name, flags, 0);
      if (fd >= 0) return fd;
      const int error = errno;
      if (!short_of_descriptors(error) || !levels_.let_go()) {
        errno = error;
        return -1;
      }
    }
  }

  // The entry `name` of the deepest level (or, at the top, of the base):
  // handed to the visitor, or entered where it is a folder. 0 or the errno
  // value that ends the walk.
  int step(const std::string& name, bool top) {
    auto here = levels_.deepest();
    if (!here) return here.error();
    struct stat st {};
    if (ops_.fstatat(*here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone meanwhile; a plain name too long for the folder names nothing
      // there.
      if (errno == ENOENT) return 0;
      if (top && errno == ENAMETOOLONG && name.find('/') == std::string::npos) return 0;
      return errno;
    }
    if (!S_ISDIR(st.st_mode)) return visitor_.entry(*here, name, listed_type(st.st_mode));
    return enter(*here, name, st);
  }

  // Enters the folder `name` of `parent` (the deepest level or the base) and
  // lists it.
  int enter(int parent, const std::string& name, const struct stat& judged) {
    if (options_.give_owner_rights && (judged.st_mode & S_IRWXU) != S_IRWXU) {
      // Through the folder's own descriptor path: a link put at the name
      // meanwhile is not followed. Where that cannot be had, the open below
      // answers with the system's reason.
      (void)::fchmodat(parent, name.c_str(), (judged.st_mode & 07777) | S_IRWXU,
                       AT_SYMLINK_NOFOLLOW);
    }
    UniqueFd fd(open_at(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return 0;
      // A link or file took the folder's place: it is such an entry now.
      if (errno == ENOTDIR || errno == ELOOP) {
        struct stat now {};
        if (ops_.fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
          return errno == ENOENT ? 0 : errno;
        }
        if (!S_ISDIR(now.st_mode)) return visitor_.entry(parent, name, listed_type(now.st_mode));
        return ENOTDIR;
      }
      return visitor_.passed_over(name, judged, errno);
    }
    struct stat st {};
    if (ops_.fstat(fd.get(), &st) != 0) return errno;
    const int entered = fd.get();
    levels_.push(name, std::move(fd), st);
    pending_.emplace_back();
    if (const int error = visitor_.entered(name, entered, st, levels_.size() - 1)) return error;
    auto here = levels_.deepest();
    if (!here) return here.error();
    // A level passed over stays, with nothing left to enter: it is left next.
    const int listing = open_at(*here, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return visitor_.passed_over(name, st, errno);
    auto entries = list_open_dir(listing, ops_);
    if (!entries) return visitor_.passed_over(name, st, entries.error());
    std::vector<std::string>& folders = pending_.back();
    for (auto& [entry, type] : *entries) {
      if (options_.stop.stop_requested()) return ECANCELED;
      unsigned char kind = type;
      if (kind == DT_UNKNOWN) {
        struct stat entry_st {};
        if (ops_.fstatat(*here, entry.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return errno;
        }
        kind = listed_type(entry_st.st_mode);
      }
      if (kind == DT_DIR) {
        folders.push_back(std::move(entry));
      } else if (const int error = visitor_.entry(*here, entry, kind)) {
        return error;
      }
    }
    // Entered in the order listed.
    std::reverse(folders.begin(), folders.end());
    return 0;
  }

  HeldFolders levels_;
  std::vector<std::vector<std::string>> pending_;
  TreeVisitor& visitor_;
  FileOps& ops_;
  const TreeWalkOptions& options_;
};

// Unlinks each entry, and each folder once it is empty.
class Removal : public TreeVisitor {
 public:
  explicit Removal(FileOps& ops) : ops_(ops) {}
  int entry(int folder, const std::string& name, unsigned char /*type*/) override {
    if (ops_.unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  int left(int parent, const std::string& name) override {
    if (ops_.unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    return errno;
  }

 private:
  FileOps& ops_;
};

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

Result<void, int> walk_tree_at(int dir_fd, const std::string& name, TreeVisitor& visitor,
                               FileOps& ops, const TreeWalkOptions& options) {
  return Walk(dir_fd, visitor, ops, options).run(name);
}

Result<void, int> remove_tree(const std::filesystem::path& path, FileOps& ops,
                              const TreeWalkOptions& options) {
  return remove_tree_at(AT_FDCWD, path.native(), ops, options);
}

Result<void, int> remove_tree_at(int dir_fd, const std::string& name, FileOps& ops,
                                 const TreeWalkOptions& options) {
  Removal removal(ops);
  return walk_tree_at(dir_fd, name, removal, ops, options);
}

}  // namespace tessaron::base
