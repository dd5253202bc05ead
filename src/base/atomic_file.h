#pragma once

// Atomic replacement of a file's contents: readers see either the old file
// or the complete new one, never a part, also after a crash.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_name_limit.h"
#include "base/result.h"

namespace tessaron::base {

// The file system calls of the atomic replacement and of other code that
// works on files and directories (session deletion, configuration), as one
// seam: tests derive from it and make any one call fail. Every member
// behaves like the POSIX call of the same name (-1, or nullptr, and errno on
// failure); the defaults make that call.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int fstat(int fd, struct stat* out);
  virtual int lstat(const char* path, struct stat* out);
  virtual int fchmod(int fd, mode_t mode);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int link(const char* from, const char* to);
  virtual int ftruncate(int fd, off_t length);
  virtual off_t lseek(int fd, off_t offset, int whence);
  // fallocate(2) (Linux): `mode` FALLOC_FL_KEEP_SIZE reserves blocks
  // without changing the file's size; some file systems offer no such
  // reservation (EOPNOTSUPP: exFAT, NFS before 4.2, many FUSE mounts).
  virtual int fallocate(int fd, int mode, off_t offset, off_t length);
  // fstatfs(2): which file system holds the file (its f_type).
  virtual int fstatfs(int fd, struct statfs* out);
  // statx(2): a file's status, with what else `mask` asks and the kernel
  // knows (its mount's unique id).
  virtual int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out);
  // An advisory lock on an open file (flock(2)).
  virtual int flock(int fd, int operation);
  // Relative to the directory open at `dir_fd`, so a walk through a tree
  // never follows a symbolic link that replaced one of its directories.
  virtual int openat(int dir_fd, const char* path, int flags, mode_t mode);
  virtual int unlinkat(int dir_fd, const char* path, int flags);
  virtual int fstatat(int dir_fd, const char* path, struct stat* out, int flags);
  virtual int mkdirat(int dir_fd, const char* path, mode_t mode);
  virtual int renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to);
  // renameat2(2): RENAME_NOREPLACE and RENAME_EXCHANGE, which NFS, many
  // FUSE mounts and exFAT/FAT drives do not offer (EINVAL).
  virtual int renameat2(int from_dir_fd, const char* from, int to_dir_fd, const char* to,
                        unsigned int flags);
  // linkat(2): hard links, which FAT, exFAT and many FUSE mounts lack (EPERM),
  // and which fs.protected_hardlinks refuses for another user's file.
  virtual int linkat(int from_dir_fd, const char* from, int to_dir_fd, const char* to, int flags);
  // symlinkat(2): a symbolic link holding `target`, which FAT and exFAT
  // drives lack (EPERM).
  virtual int symlinkat(const char* target, int dir_fd, const char* path);
  // syncfs(2): flushes the file system that holds `fd`; some refuse (EINVAL).
  virtual int syncfs(int fd);
  // Directory reads. Open the directory with open() or openat()
  // (O_DIRECTORY) and hand the descriptor over: closedir() closes it.
  // readdir() returns nullptr at the end with errno unchanged, or on a
  // failure with errno set (set errno to 0 before the call to tell them
  // apart).
  virtual DIR* fdopendir(int fd);
  virtual struct dirent* readdir(DIR* dir);
  virtual int closedir(DIR* dir);
};

// The plain POSIX calls. Stateless and thread-safe.
FileOps& posix_file_ops();

// A failed step of write_file_atomically.
struct AtomicWriteError {
  // "stat", "create directory", "create", "chmod", "write", "sync",
  // "close", "rename", "open directory" or "sync directory".
  std::string operation;
  // The file or directory the step failed on.
  std::filesystem::path path;
  // The errno value, as an error code of the system category.
  std::error_code code;

  // "<operation> <path>: <errno text>", for example
  // "write /data/x.json.123.9f2c41d07a5e.tmp: No space left on device".
  std::string message() const;
};

// How write_file_atomically and replace_file_atomically may depart from
// their defaults (a default-constructed value changes nothing).
struct AtomicWriteOptions {
  // The temporary file's name, in the target's directory: a plain file name
  // (no "/", not "." or ".."; otherwise "create" fails with EINVAL). Empty:
  // the unique name "<file name>.<pid>.<random>.tmp". A given name is not
  // retried: when a file of that name exists, "create" fails with EEXIST
  // and that file is left alone.
  std::string temporary_name;
  // When the target is a regular file, the new file gets exactly its
  // permission bits (all of 07777, the umask not applied) instead of
  // `mode`. When nothing is there, or something else (a symbolic link, a
  // directory), `mode` applies as usual.
  bool keep_existing_mode = false;
  // `mode` applies exactly instead of being reduced by the process umask.
  bool ignore_umask = false;
  // False skips every flush to disk (of the file, its directory and created
  // directories): the replacement is still atomic for readers, but only
  // durable after a crash once the caller flushes.
  bool flush = true;
  // When set, missing directories on the way to the target are created
  // first, with this mode (reduced by the umask, as mkdir does). When
  // unset, the target's directory must exist.
  std::optional<mode_t> parent_mode;
};

// Replaces the file at `target` by one holding exactly `contents`:
//   1. creates a temporary file beside the target (same directory, unique
//      name "<file name>.<pid>.<random>.tmp", O_CREAT|O_EXCL|O_CLOEXEC,
//      permission bits `mode` reduced by the process umask),
//   2. writes all bytes and flushes the file to disk (fsync), closes it,
//   3. renames it over `target` (a symbolic link at `target` is replaced,
//      not followed),
//   4. flushes the directory to disk so the rename itself is durable
//      (base::flush_directory: a file system that offers no flush of
//      directories, or a directory this process may not read, leaves the
//      rename as durable as it makes it, and the write has succeeded).
// The target's directory must exist. When a step up to the rename fails the
// temporary file is removed, the target is untouched and the error names
// the step. When only the final directory flush fails ("open directory" or
// "sync directory", an I/O error say), the target already holds the new
// contents but their durability is not confirmed; that is reported as an
// error too.
// Concurrent calls for the same target are safe: the last rename wins and
// no reader sees a mixture.
// Never throws (apart from std::bad_alloc).
Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view contents, mode_t mode,
                                                     FileOps& ops = posix_file_ops());

// The same with `options`: before step 1, with keep_existing_mode, the
// target's bits are read (lstat; a failure other than "not there" is
// "stat"); missing directories are created when parent_mode asks
// ("create directory"); step 1 uses the caller's temporary name when given
// (created with at most the exact mode's 0777 bits), and the exact mode is
// set on the new file (fchmod, "chmod") after its content is written and
// before the flush, when keep_existing_mode or ignore_umask call for it, so
// a set-group-ID or set-user-ID bit that the kernel clears on a write by a
// process without CAP_FSETID is kept; with flush false, steps 2 and 4 flush
// nothing. On every failure up to the rename the temporary file
// is removed (never a file that held the name before), and directories
// created stay.
Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view contents, mode_t mode,
                                                     const AtomicWriteOptions& options,
                                                     FileOps& ops = posix_file_ops());

// As write_file_atomically, but the new contents are written by `fill`,
// called once with the temporary file's descriptor (open for writing, at
// offset 0, the only link to that file). It returns 0 or an errno value;
// an errno value abandons the replacement as a failed "write". `fill` may
// also change the file's permission bits (fchmod) before the rename; an
// exact mode the options call for is set after `fill` and wins.
Result<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                       mode_t mode,
                                                       const std::function<int(int fd)>& fill,
                                                       FileOps& ops = posix_file_ops());
Result<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                       mode_t mode,
                                                       const std::function<int(int fd)>& fill,
                                                       const AtomicWriteOptions& options,
                                                       FileOps& ops = posix_file_ops());

// replace_file_atomically for the entry `name` (a plain file name) of the
// directory open at `dir_fd`, every step relative to that descriptor, so
// that whatever replaces the directory's path meanwhile, nothing is written
// anywhere else: the temporary file is made with openat (O_CREAT | O_EXCL
// | O_NOFOLLOW, `mode` less the umask), filled, flushed and closed, then
// renamed over `name` with renameat (a symbolic link there is replaced, not
// followed), and `dir_fd` is flushed (base::flush_directory). `options` apply as for a path, with
// keep_existing_mode reading `name` by fstatat without following a link;
// no directory is made, so a parent_mode fails the call ("create
// directory", EINVAL). The error's path is the temporary file's name, or
// `name` for "stat" and "sync directory" (both relative to the directory).
// On every failure up to the rename the temporary file is removed and
// `name` is untouched. The calls go through `ops` (openat, fstatat, fchmod,
// fsync, close, renameat, unlinkat); `dir_fd` stays open.
Result<void, AtomicWriteError> replace_file_at(int dir_fd, const std::string& name, mode_t mode,
                                               const std::function<int(int fd)>& fill,
                                               const AtomicWriteOptions& options = {},
                                               FileOps& ops = posix_file_ops());

// A unique temporary name (a plain file name) for a file to stand at
// `target`: "<target's name>.<pid>.<12 hex>.tmp", the form every writer
// here uses, so is_temporary_name_for knows it, with the target's name cut
// (base::name_within) so that the whole fits the longest name its directory
// takes (base::file_name_limit), or `name_limit`: a target whose own name
// fits always has a temporary that does. No two calls of any thread or
// process give the same name at once.
std::string temporary_name_for(const std::filesystem::path& target);
std::string temporary_name_for(const std::filesystem::path& target, std::size_t name_limit);

// Whether `name` (a plain file name) has exactly the form of the unique
// temporary names the writers above give for a target named `target_name`
// in a directory that takes names of up to `name_limit` bytes:
// "<target_name>.<pid in decimal>.<12 lower-case hex digits>.tmp", the
// target's name cut as temporary_name_for cuts it where the whole would not
// fit. What a crash left under such a name is a temporary, never a file of
// its own.
bool is_temporary_name_for(std::string_view name, std::string_view target_name,
                           std::size_t name_limit = kDefaultNameLimit);

}  // namespace tessaron::base
