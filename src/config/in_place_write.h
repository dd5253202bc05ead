#pragma once

// Rewriting the configuration file in place, for a file with other hard
// links (a dotfiles checkout): a new file renamed over it would be seen by
// one name only. The file ends with either the whole new text or the old
// one: the space is reserved first, and the old text waits in a copy beside
// the file until the new text is flushed; a save cut short (a crash, a
// failure whose undo failed) is undone from that copy on the next load or
// save, when the file still holds what that save left.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/wait_bounds.h"
#include "config/config_error.h"
#include "config/config_file_ops.h"

namespace tessaron::config {

// Where the old text of `file` waits while `file` is rewritten in place:
// "<file>.before-save", in the same directory. Where that name would be
// longer than the directory takes (base::known_file_name_limit, asked once
// per folder, or `name_limit`), the file's name is cut (at the start of a
// UTF-8 character) and followed by 16 hex digits of a hash of the whole
// name before ".before-save", so that the copy's name fits and two long
// names that begin alike have copies of their own.
std::filesystem::path before_save_copy(const std::filesystem::path& file);
std::filesystem::path before_save_copy(const std::filesystem::path& file, std::size_t name_limit);

// Rewrites the regular file open for reading and writing at `fd` (named
// `file`) with `text`; every name of the file sees the change, and it keeps
// its mode and owner. `fd` is closed before returning. In order:
//   1. takes an exclusive advisory lock on the file (base/file_lock.h; a
//      save or a recovery of the same file in another process finishes
//      first), waited for within `bounds`: when another process holds it
//      past them, kIo "lock <file>: <base::FileLockFailure's message>" with
//      nothing changed (lock_error_of); then settles what an interrupted
//      save left (as recover_interrupted_save for a save),
//   2. reserves the space for the new text (fallocate, the file's size
//      unchanged): "no space" fails here with nothing changed; a file
//      system that cannot reserve skips this step,
//   3. keeps the old text in before_save_copy(file), after a record of
//      what this save writes (config/before_save_copy.h; written
//      atomically, mode 0600, flushed with its directory; a copy larger
//      than kMaxConfigFileBytes fails with EFBIG before anything changed),
//   4. writes the new text from the start, cuts the file to its length and
//      flushes it,
//   5. marks the copy written (in place, flushed): from here on no load
//      puts it back, whatever the file then holds,
//   6. removes the copy.
// Failures are kIo "<operation> <path>: <errno text>" ("reserve", "read",
// "write", "remove", or the atomic writer's for the copy). A failure in step
// 4 writes the old text back and removes the copy; when that fails too, the
// copy stays (the error then ends with "; the old text is kept in <copy>")
// and the next load or save puts it back. Once the new text is flushed the
// save stands: a marked copy that cannot be removed is a WARN (the next
// load or save removes it). A copy that cannot be marked is removed (its
// directory flushed; a flush that fails is a WARN) or else set aside (a
// WARN); only a copy that can be neither, which the next load would put
// back, undoes the save and fails it ("remove <copy>: ..."). What remains
// open is a stop while the new text is written (steps 4 and 5): the next
// load then puts the old text back over any state the save can leave,
// which a hand edit made meanwhile may happen to match. Blocking;
// thread-safe for distinct descriptors.
base::Result<void, ConfigError> write_in_place(ConfigFileOps& ops, int fd,
                                               const std::filesystem::path& file,
                                               std::string_view text,
                                               const base::WaitBounds& bounds);

// Who settles what an interrupted save left: a load, or a save about to
// write the file.
enum class SettleFor { kLoad, kSave };

// Settles what a save in place of `file` that was cut short left beside it:
//   - the copy's own temporaries (base::is_temporary_name_for the copy's
//     name) are removed, once the file is locked (or when it is gone); a
//     save always looks for them, a load only when it finds a copy;
//   - a copy marked written is removed (the save finished writing: the
//     file's text is the user's, whatever it is);
//   - any other copy is put back over the file (space reserved first, cut
//     to length, flushed), then marked written and removed, only while the
//     file is the one it was made for (its inode) and holds a state that
//     the save, or a put-back cut short, can leave (holds_state_of_save):
//     the save never answered, so it is undone; a put-back cut short is
//     finished the same way. A record of the first form is completed from
//     the file and written over the copy first (complete_past_old_end), so
//     that every state its put-back can leave is one of those;
//   - any other copy (one without a record, larger than
//     kMaxConfigFileBytes, one that cannot be opened and read as a regular
//     file for whatever reason the system gives (a symbolic link, a FIFO, a
//     socket, a directory, any errno), made for a file since made again or
//     deleted, or beside a text the save did not write, such as a hand
//     edit) is not provably the file's: the file is kept, the copy renamed to
//     "<copy>.set-aside-<UTC time>" (a "-<n>" added when taken), and a WARN
//     names both.
// The copy is read with the kMaxConfigFileBytes cap. The file is locked as
// write_in_place locks it (shared where it cannot be written), within
// `bounds`: kIo "lock <file>: ..." with nothing changed when the wait ends
// first. When it cannot be opened for writing (EACCES,
// EPERM, EROFS) nothing is changed: the copy's old text is returned when it
// belongs to the file (the caller reads it in place of the file), nullopt
// otherwise. kIo when the file cannot be read, the copy cannot be opened or
// read for a reason that says nothing of the copy (this process's
// resources: EMFILE, ENFILE, ENOMEM, ENOBUFS; the file system's: EIO,
// ENOSPC, EDQUOT; the copy may be the file's own and stays for the next
// try), the copy cannot
// be completed, put back ("write <file>: <errno text>; the old text is kept
// in <copy>": the file then holds a state the next load finishes) or set
// aside, or libcrypto cannot be loaded.
base::Result<std::optional<std::string>, ConfigError> recover_interrupted_save(
    ConfigFileOps& ops, const std::filesystem::path& file, SettleFor purpose,
    const base::WaitBounds& bounds);

// The target under which the WARNs about the copy are logged (one-shot
// commands show these: they concern the user's own files).
inline constexpr std::string_view kInPlaceWriteLogTarget = "tessaron_config::in_place_write";

}  // namespace tessaron::config
