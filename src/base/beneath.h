#pragma once

// Reaching a path below a directory without ever following a symbolic link:
// each directory on the way is opened relative to the descriptor of the one
// before it, with O_PATH | O_NOFOLLOW | O_DIRECTORY, and the last step is left to the
// caller, relative to the descriptor of the directory that holds it. A
// component that is, or becomes while the walk runs, a symbolic link or
// anything but a directory stops the walk; nothing is ever reached through
// it, wherever it points. For trees that other programs change meanwhile (a
// workspace that a tool's process has rearranged).
//
// The descriptors are O_PATH ones: a directory that may only be searched
// (mode 0711 for everyone but its owner) is passed through like any other.
// They serve as the starting point of the *at calls (openat, fstatat,
// mkdirat, unlinkat, renameat) and for fstat; to read a directory's entries,
// open it again with openat(fd, ".", O_RDONLY | O_DIRECTORY), which needs
// read permission on it; fsync, fchmod and fchown need such a descriptor too.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// Why a walk below a directory stopped.
struct BeneathError {
  enum class Kind {
    kInvalidPath,   // no component, or one that is ".." or holds a NUL byte
    kMissing,       // a directory on the way does not exist
    kLink,          // a component is a symbolic link
    kNotDirectory,  // a component is something other than a directory
    kSystem,        // any other failure (permission, I/O); see `error`
  };
  Kind kind = Kind::kSystem;
  // The components up to and including the one that stopped the walk,
  // joined by "/" (for kInvalidPath the whole relative path).
  std::string at;
  // The errno value of the failing call: ENOENT for kMissing, ENOTDIR for
  // kLink and kNotDirectory, EINVAL for kInvalidPath.
  int error = 0;
};

// The display text of a walk below `root` that stopped, the path written
// with invalid UTF-8 replaced: "<root>/<at> is a symbolic link, not
// followed", "<root>/<at> is not a directory", or "<root>/<at>: <system
// error text>".
std::string beneath_error_text(std::string_view root, const BeneathError& why);

// The components of a relative path: split at "/", empty and "." components
// skipped (so a leading "/" changes nothing). Fails with kInvalidPath when
// no component is left, or when one is ".." or holds a NUL byte: either
// could name something outside the walk's root.
Result<std::vector<std::string>, BeneathError> beneath_components(std::string_view relative);

// Opens the directory that `components` (plain names, as beneath_components
// gives them) lead to from the directory open at `root_fd`, one component
// at a time with openat(O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC).
// No components: a new (O_PATH) descriptor of the root itself. With `create_mode`, a
// missing directory is made with mkdirat (that mode, less the umask) and
// then opened the same way; one that another process made meanwhile is
// used. Fails with the component that stopped the walk: kMissing (only
// without `create_mode`), kLink, kNotDirectory or kSystem. The directories
// made before a failure stay. `root_fd` stays open and is not followed
// anywhere but down.
Result<UniqueFd, BeneathError> open_directory_beneath(
    int root_fd, std::span<const std::string> components,
    std::optional<mode_t> create_mode = std::nullopt, FileOps& ops = posix_file_ops());

// The last component of a path below a root, and the open directory that
// holds it.
struct BeneathEntry {
  UniqueFd dir;
  std::string name;
};

// Splits `relative` (beneath_components) and opens the directory that holds
// its last component (open_directory_beneath over the others). The entry
// itself is not looked at: act on it with the *at calls relative to `dir`,
// with AT_SYMLINK_NOFOLLOW or O_NOFOLLOW where a link there must not be
// followed. Fails as those two do.
Result<BeneathEntry, BeneathError> open_parent_beneath(
    int root_fd, std::string_view relative, std::optional<mode_t> create_mode = std::nullopt,
    FileOps& ops = posix_file_ops());

}  // namespace tessaron::base
