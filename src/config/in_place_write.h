#pragma once

// Rewriting the configuration file in place, for a file with other hard
// links (a dotfiles checkout): a new file renamed over it would be seen by
// one name only. The file ends with either the whole new text or the old
// one: the space is reserved first, and the old text waits in a copy beside
// the file until the new text is flushed; a save cut short (a crash, a
// failure whose undo failed) is undone from that copy on the next load or
// save.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config_error.h"
#include "config/config_file_ops.h"

namespace tessaron::config {

// Where the old text of `file` waits while `file` is rewritten in place:
// "<file>.before-save", in the same directory.
std::filesystem::path before_save_copy(const std::filesystem::path& file);

// Rewrites the regular file open for reading and writing at `fd` (named
// `file`) with `text`; every name of the file sees the change, and it keeps
// its mode and owner. `fd` is closed before returning. In order:
//   1. takes an exclusive advisory lock on the file (flock; a save or a
//      recovery of the same file in another process finishes first), and
//      puts back the copy of an interrupted save when there is one (as
//      recover_interrupted_save),
//   2. reserves the space for the new text (fallocate, the file's size
//      unchanged): "no space" fails here with nothing changed; a file
//      system that cannot reserve skips this step,
//   3. keeps the old text in before_save_copy(file) (written atomically,
//      mode 0600, flushed with its directory),
//   4. writes the new text from the start, cuts the file to its length and
//      flushes it,
//   5. removes the copy and flushes the directory.
// Failures are kIo "<operation> <path>: <errno text>" ("reserve", "read",
// "write", "remove", "sync directory", or the atomic writer's for the
// copy). A failure in step 4 writes the old text back and removes the
// copy; when that fails too, the copy stays (the error then ends with
// "; the old text is kept in <copy>") and the next load or save puts it
// back. Blocking; thread-safe for distinct descriptors.
base::Result<void, ConfigError> write_in_place(ConfigFileOps& ops, int fd,
                                               const std::filesystem::path& file,
                                               std::string_view text);

// Undoes a save of `file` that was cut short: when before_save_copy(file)
// is there, locks the file as write_in_place does, writes the copy's text
// over it (space reserved first, cut to length, flushed) and removes the
// copy. Nothing to do when there is no copy. kIo when the copy is not a
// regular file or cannot be read, or the file cannot be opened for writing
// or written (the copy then stays).
base::Result<void, ConfigError> recover_interrupted_save(ConfigFileOps& ops,
                                                         const std::filesystem::path& file);

// The text kept in before_save_copy(file), for a load that could not put it
// back: nullopt when there is no copy; kIo when it is not a regular file or
// cannot be read.
base::Result<std::optional<std::string>, ConfigError> read_before_save_copy(
    ConfigFileOps& ops, const std::filesystem::path& file);

}  // namespace tessaron::config
