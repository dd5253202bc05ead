#pragma once

// Generated files of the managed Python runtime are written only when their
// content changes, so an intact environment costs reads and no writes (and
// keeps every file's inode and modification time).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/process/path_parts.h"

namespace tessaron::tools::python_runtime {

// The text of a path in messages and environment values (invalid UTF-8
// replaced by U+FFFD).
using process::path_text;

// Writes `content` to `path` unless the file already holds exactly these
// bytes (as valid UTF-8). Returns true when it wrote, false when nothing was
// touched. A missing, unreadable or different file is replaced atomically
// (temporary file, flush, rename): missing parents are created first
// ("failed to create parent dir: {error}"), an existing file keeps its
// permission bits, a new one gets 0644 less the umask ("failed to write
// {path}: {error}"). A symbolic link at `path` is replaced, not followed.
// Thread-safe; concurrent writers of one path leave one complete content.
base::Result<bool, std::string> write_if_changed_with_status(const std::filesystem::path& path,
                                                             std::string_view content);

// The same for the entry `name` (a plain file name) of the directory open
// at `dir_fd`: the temporary file and the rename stay in that directory,
// wherever its path leads meanwhile, and a symbolic link named `name` is
// replaced, not followed. `shown` is the entry's path in messages ("failed
// to write {shown}: {error}"). Creates no directory.
base::Result<bool, std::string> write_if_changed_at(int dir_fd, const std::string& name,
                                                    std::string_view content,
                                                    const std::filesystem::path& shown);

// The content of the regular file `name` in the directory open at `dir_fd`
// (a symbolic link there is not followed), at most `limit` bytes counted as
// read, whatever size it reports (base::read_capped). None when it is
// missing, not a regular file, unreadable or longer than `limit`.
std::optional<std::string> read_small_file_at(int dir_fd, const std::string& name,
                                              std::size_t limit);

}  // namespace tessaron::tools::python_runtime
