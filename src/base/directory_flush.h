#pragma once

// Flushing a directory to disk, so that a rename or an unlink in it
// survives a crash: the one place that decides what a failed flush means.

#include <filesystem>

#include "base/atomic_file.h"

namespace tessaron::base {

// Whether `error`, from fsync(2) on a directory, says that the file system
// offers no flush of directories (EINVAL, ENOTSUP/EOPNOTSUPP, ENOSYS: some
// shared folders of virtual machines, FUSE servers, older network file
// systems). Its entries are then as durable as it makes them: a write that
// has landed in the directory has not failed.
bool directory_flush_not_offered(int error);

// Flushes the directory open at `dir_fd` (through `ops.fsync`, EINTR
// retried). A descriptor that cannot be flushed itself (O_PATH, as
// base/beneath.h gives) is opened again for reading through `ops.openat`;
// a directory this process may write in but not read cannot be flushed by
// it, and that counts as done. 0 when flushed or when no flush is offered
// (directory_flush_not_offered), else the errno.
int flush_directory(FileOps& ops, int dir_fd);

// The same for the directory at `dir`, opened for reading (O_DIRECTORY)
// through `ops.open` and closed again. `step`, when given, receives
// "open directory" or "sync directory" for the call that failed.
int flush_directory(FileOps& ops, const std::filesystem::path& dir, const char** step = nullptr);

}  // namespace tessaron::base
