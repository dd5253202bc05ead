#pragma once

// Copying file content and permission bits for checkpoint copies and for
// putting saved content back.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// Copies the file named `name` in the directory open at `dir_fd` to a new
// file at `dest`, but only the file that `judged` (its metadata read without
// following a link) describes: it is opened relative to `dir_fd` with
// O_NOFOLLOW | O_NONBLOCK and must be a regular file of the same device and
// inode, so a link or anything else swapped in after the check is never
// read. Whatever is at `dest` first is unlinked (copies keep their source's
// mode and may be read-only); `dest` is then created exclusively, so a link
// planted there is never written through. The copy gets the content (at
// most as many bytes as the open file reports: what a file writes on past
// that while it is copied is not taken), the
// owner and group where the process may set them (see keep_owner_and_mode),
// and the permission bits, with a fresh modification time. On failure a
// partly written `dest` is removed. Fails with kInvalidInput "<name>
// changed while it was being saved" when what the open finds is not what
// was judged, or with the operating-system error.
// The creation of `dest`, its removal after a failure, and the writes of
// a copy the kernel cannot make itself go through `ops`.
base::Result<void, BackupError> copy_checked_file(int dir_fd, const std::string& name,
                                                  const struct stat& judged,
                                                  const std::filesystem::path& dest,
                                                  base::FileOps& ops = base::posix_file_ops());

// Gives the file open at `fd` the owner, group and permission bits of
// `from` (whose st_uid, st_gid and st_mode are read): the owner and group
// first (fchown), then the bits (fchmod), since a change of owner clears
// the set-ID bits. Where the process may not set the owner and group, the
// file keeps its own and the set-user-ID and set-group-ID bits are dropped,
// so no file ever carries them for an owner who did not set them. Returns
// 0 or the errno value of the fchmod. `now`, where given, is the file's own
// metadata: an owner and group it has already are not given again.
int keep_owner_and_mode(int fd, const struct stat& from, base::FileOps& ops,
                        const struct stat* now = nullptr);

// Copies `size` bytes (at most) of the regular file open at `in`, read
// from its start whatever its offset (which stays), into the one open at
// `out`, written at its offset, as the kernel copies them where it can
// (copy_file_range) and otherwise read and written (the writes through
// `ops`; so always where `out` appends, O_APPEND). 0, or the errno value of
// the failing call.
int copy_file_content(int in, int out, off_t size, base::FileOps& ops);

// The same, read and written without asking the kernel to copy: for an
// `out` known to append, which it never copies into.
int write_file_content(int in, int out, off_t size, base::FileOps& ops);

// write_file_content, keeping in `written` the bytes written where the
// copy is small (kKeptWhole bytes at most): the file filled can then be
// checked against them (holds_exactly) without reading `in` again. Where it
// is larger, `written` ends empty and `kept` false.
inline constexpr off_t kKeptWhole = 64 * 1024;
int write_file_content_kept(int in, int out, off_t size, base::FileOps& ops, std::string& written,
                            bool& kept);

// Whether the files open at `a` (of `size` bytes) and `b` hold the same
// bytes, read from their start, and neither more.
bool same_content(int a, int b, off_t size);

// Whether the file open at `file` holds exactly `bytes` from its start, and
// nothing more (read one byte past them, in one call for a small file).
bool holds_exactly(int file, std::string_view bytes);

// What a file found at a name a rollback made a file at holds, judged by
// its bytes against the copy it was to hold: the whole copy (the version
// put back, whatever its bits); a strict start of it, or nothing, in a file
// without permission bits (all a fill cut short wrote: it holds no byte
// the store lacks); anything else (the user's).
enum class MadeContent { kWhole, kPart, kOther };

// Judges the regular file open for reading at `file` against the copy open
// for reading at `copy` (both read from their start; neither moves).
MadeContent judge_made(int file, int copy);

// Whether the file open at `file` (`size` bytes) holds the first bytes of
// the one open at `copy` and nothing else (read from their start).
bool holds_a_start_of(int file, off_t size, int copy);

// Opens the regular file `name` of the folder open at `dir` to be read,
// without following a link and without blocking: one of this user's own
// without the read bit gets it for the moment of the open, through the
// object opened (never through its name), and its bits back after. The
// object is reached through the kernel's link to it (base::reopen_held);
// where /proc is not shown to be the kernel's, it is opened by its name
// again and kept only while it is the object first found, and one this
// user may not read is not opened. `st` receives its metadata as found.
// An invalid descriptor where it is no regular file or cannot be opened.
base::UniqueFd open_to_judge(int dir, const std::string& name, struct stat& st);

// Creates `name` in the folder open at `dir` exclusively, to read and to
// append to (O_APPEND), with no permission bits: until it gets them
// (keep_owner_and_mode) no process but a privileged one may open it, so
// nothing writes into it by its name while it is filled, and what a
// privileged one writes meanwhile is never written over by the fill. The errno value where that
// fails (EEXIST: a name stands there, or another spelling of it in a folder that folds case). The
// create goes through `ops`.
base::Result<base::UniqueFd, int> create_without_bits(int dir, const std::string& name,
                                                      base::FileOps& ops);

// Makes the temporary file `temporary_name` in the directory open at
// `dir_fd` (openat, exclusive create without following a link, 0600 less
// the umask) and fills it with a copy of the regular file at `source` (a
// symbolic link is followed there: `source` is a checkpoint copy), for a
// rollback that then flushes its file system once (syncfs) and renames the
// temporary over the file it restores, relative to `dir_fd`: whatever
// replaces the directory's path meanwhile, nothing is written elsewhere, a
// link or read-only file at the name is replaced, never written through,
// and a crash leaves the old or the whole new file. The content is copied
// up to the size `source` reports when it is opened (a link to a file under
// /proc, which reports 0 and reads on without end, gives an empty file,
// never a full disk). The temporary then gets the owner, group and
// permission bits of `source` (for a checkpoint copy, those the file had
// when it was saved) as keep_owner_and_mode gives them, only once its
// content is in, so a private file is readable by nobody else at any
// moment. The name is one RestoreTemporaries::prepare_all picked and
// recorded; a file already there is an error (EEXIST) and stays. Gives the
// temporary's descriptor, still open and not flushed. Fails with the
// operating-system error, or with kind invalid input when `source` is not a
// regular file; the temporary is then removed. Its creation, its one change
// of bits (fchmod) and its removal go through `ops`.
base::Result<base::UniqueFd, BackupError> write_restore_temporary(
    const std::filesystem::path& source, int dir_fd, const std::string& temporary_name,
    base::FileOps& ops = base::posix_file_ops());

// The same from a copy already open at `source_fd` (read from offset 0; it
// must be a regular file, else kInvalidInput), as a rollback opens each
// checkpoint copy from the session directory it holds. `made`, where
// given, receives the temporary's metadata as it was made (looked at
// through `ops`, before its content and bits).
base::Result<base::UniqueFd, BackupError> write_restore_temporary(
    int source_fd, int dir_fd, const std::string& temporary_name,
    base::FileOps& ops = base::posix_file_ops(), struct stat* made = nullptr);

}  // namespace tessaron::tools::backup
