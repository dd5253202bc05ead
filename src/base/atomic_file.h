#pragma once

// Atomic replacement of a file's contents: readers see either the old file
// or the complete new one, never a part, also after a crash.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace tessaron::base {

// The file system calls write_file_atomically makes, as a seam: tests derive
// from it and make any one call fail. Every member behaves like the POSIX
// call of the same name (-1 and errno on failure); the defaults make that
// call.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
};

// The plain POSIX calls. Stateless and thread-safe.
FileOps& posix_file_ops();

// A failed step of write_file_atomically.
struct AtomicWriteError {
  // "create", "write", "sync", "close", "rename", "open directory" or
  // "sync directory".
  std::string operation;
  // The file or directory the step failed on.
  std::filesystem::path path;
  // The errno value, as an error code of the system category.
  std::error_code code;

  // "<operation> <path>: <errno text>", for example
  // "write /data/x.json.123.9f2c41d07a5e.tmp: No space left on device".
  std::string message() const;
};

// Replaces the file at `target` by one holding exactly `contents`:
//   1. creates a temporary file beside the target (same directory, unique
//      name "<file name>.<pid>.<random>.tmp", O_CREAT|O_EXCL|O_CLOEXEC,
//      permission bits `mode` reduced by the process umask),
//   2. writes all bytes and flushes the file to disk (fsync), closes it,
//   3. renames it over `target` (a symbolic link at `target` is replaced,
//      not followed),
//   4. flushes the directory to disk so the rename itself is durable.
// The target's directory must exist. When a step up to the rename fails the
// temporary file is removed, the target is untouched and the error names
// the step. When only the final directory flush fails ("open directory" or
// "sync directory"), the target already holds the new contents but their
// durability is not confirmed; that is reported as an error too.
// Concurrent calls for the same target are safe: the last rename wins and
// no reader sees a mixture.
// Never throws (apart from std::bad_alloc).
Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view contents, mode_t mode,
                                                     FileOps& ops = posix_file_ops());

}  // namespace tessaron::base
