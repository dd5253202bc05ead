/*
 * Makes directories with mode 0700 and checks that existing ones belong to the effective user and
 * cannot be written by group or others. Creation from a path walks up to what exists and then
 * makes the rest downwards; the checked variant uses that walk above its top directory, then makes
 * and checks one level at a time. The descriptor-based variant makes, opens and checks a single
 * name, doing its checks on the open descriptor. The mode is set again after each creation because
 * the umask can clear bits.
 */
#include "tools/backup/private_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/descriptor_budget.h"

namespace tessaron::tools::backup {
namespace {

// 0 when `dir` exists as a directory (links followed), else an errno value.
int existing_dir(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  // A dangling link gives ENOENT here, so the caller tries mkdir on it, gets EEXIST, and reports
  // that since this check still fails.
  return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

}  // namespace

base::Result<void, BackupError> create_private_dirs(const std::filesystem::path& dir,
                                                    base::FileOps& ops) {
  // Walk up to the nearest existing ancestor, then create downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = dir;
  while (true) {
    const int err = existing_dir(current);
    if (err == 0) break;
    if (err != ENOENT) return base::Err(BackupError::from_errno(err));
    missing.push_back(current);
    std::filesystem::path parent = current.parent_path();
    // Ends the walk at the root, whose parent is itself, or at the first part of a relative path.
    // With only /a present, /a/b/c leaves {/a/b/c, /a/b}, which is then created in reverse.
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (ops.mkdir(it->c_str(), 0700) == 0) {
      if (::chmod(it->c_str(), 0700) != 0) return base::Err(BackupError::from_errno(errno));
      continue;
    }
    // Saved first, because the stat in existing_dir can overwrite errno.
    const int err = errno;
    // Another thread or process may have created it meanwhile.
    if (err == EEXIST && existing_dir(*it) == 0) continue;
    return base::Err(BackupError::from_errno(err));
  }
  return {};
}

base::Result<void, BackupError> check_private_dir(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Err(BackupError::from_errno(errno));
  std::string why;
  // The first reason that applies is the one reported. Mode 0755 passes; 0775 fails, and so does
  // 1777 despite its sticky bit.
  if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    why = "it is owned by uid " + std::to_string(st.st_uid) + ", not by the current user (uid " +
          std::to_string(::geteuid()) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("it is writable by group or others (mode ") + mode + ")";
  } else {
    return {};
  }
  return base::Err(BackupError::other("unsafe checkpoint directory " + dir.string() + ": " + why));
}

base::Result<void, BackupError> create_checked_private_dirs(const std::filesystem::path& top,
                                                            const std::filesystem::path& dir,
                                                            base::FileOps& ops) {
  if (const std::filesystem::path parent = top.parent_path(); !parent.empty() && parent != top) {
    if (auto made = create_private_dirs(parent); !made) return made;
  }
  std::vector<std::filesystem::path> chain{top};
  // Compares the paths as text: /s and /s/a/b give a/b, so the chain is /s, /s/a, /s/a/b. When
  // both are equal the result is ".", which is skipped.
  for (const auto& part : dir.lexically_relative(top)) {
    if (part.empty() || part == ".") continue;
    chain.push_back(chain.back() / part);
  }
  for (const std::filesystem::path& step : chain) {
    // Only what is missing is made; whatever is there is judged below.
    struct stat st;
    // lstat counts a dangling link as present, so nothing is created and the check refuses it.
    if (::lstat(step.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Err(BackupError::from_errno(errno));
      if (ops.mkdir(step.c_str(), 0700) == 0) {
        if (::chmod(step.c_str(), 0700) != 0) return base::Err(BackupError::from_errno(errno));
      } else if (errno != EEXIST) {
        return base::Err(BackupError::from_errno(errno));
      }
    }
    // Also a directory made just now: something may have taken its place.
    if (auto checked = check_private_dir(step); !checked) return checked;
  }
  return {};
}

base::Result<base::UniqueFd, BackupError> open_private_dir_at(
    int dir_fd, const std::string& name, const std::filesystem::path& shown_parent,
    base::FileOps& ops, struct stat* looked) {
  const std::filesystem::path shown = shown_parent / name;
  // Remembered so that only a directory made here has its mode changed; an existing one is judged
  // as found.
  const bool made = ops.mkdirat(dir_fd, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return base::Err(BackupError::from_errno(errno));
  base::UniqueFd fd(
      base::open_at(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      return base::Err(BackupError::other("unsafe checkpoint directory " + shown.string() +
                                          ": it is not a directory of its own"));
    }
    return base::Err(BackupError::from_errno(error));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Err(BackupError::from_errno(errno));
  // Whatever the umask took away (or a set-group-ID folder above gave).
  if (made && (st.st_mode & 07777) != 0700) {
    if (::fchmod(fd.get(), 0700) != 0) return base::Err(BackupError::from_errno(errno));
    // The metadata was read before fchmod, so it is updated by hand for the check and for
    // `looked`: 042700 becomes 040700.
    st.st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | 0700;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Err(BackupError::other("unsafe checkpoint directory " + shown.string() +
                                        ": it is not private to this user"));
  }
  // Written on success only; a failure leaves the caller's struct untouched.
  if (looked != nullptr) *looked = st;
  return fd;
}

}  // namespace tessaron::tools::backup
