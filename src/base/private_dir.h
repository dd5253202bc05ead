#pragma once

// A directory that only the current user may enter, inside a directory that
// others can write to (the temporary directory).

#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// Opens `dir`, creating it with mode 0700 when missing (its parent must
// exist), and accepts it only when it is a real directory (a symbolic link in
// its place is not followed), owned by the effective user, with mode exactly
// 0700. A directory made just now gets 0700 whatever the process umask.
// Returns the open directory, for openat() and friends, so that what was
// checked is what gets used. Fails with the system's error text ("Not a
// directory" for a link or a file in its place), or
// "<dir> is not a directory owned by the current user with mode 0700".
// Thread-safe; never throws (apart from std::bad_alloc).
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir);

}  // namespace tessaron::base
