#pragma once

// The single-instance lock of the stdio server and the start-up error line
// with which a start that cannot take it ends:
//
//   TESSARON_STARTUP_ERROR
//   {"details":{"lock_path":"/h/.tessaron/tessaron.lock"},"kind":"lock_conflict","message":"another
//   tessaron stdio instance is already running"}
//
// The lock is an flock() on a file that is never written: exclusion holds
// between processes that use the same path, and the system drops it when the
// holder's descriptor closes (also when the process dies).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::core::stdio {

// Exit statuses of a start that cannot take the lock.
inline constexpr int kExitLockConflict = 41;
inline constexpr int kExitLockFileCreateFailed = 42;

// Why a start ends before serving.
struct StartupError {
  int status = 0;
  std::string kind;     // "lock_conflict", "lock_file_create_failed"
  std::string message;  // human-readable
  nlohmann::json details;
};

// The lock path: the value of the variable `env_var` when it is set and
// valid UTF-8, verbatim (empty included; a relative path is relative to the
// working directory); else base::tessaron_dir_or_tmp(file_name), that is the
// home directory (a non-empty HOME, else the account database's, else
// "/tmp") joined with ".tessaron" and `file_name`. Reads the environment.
std::string lock_path(std::string_view env_var, std::string_view file_name);

// "TESSARON_STARTUP_ERROR " + {"details","kind","message"} in compact JSON
// (sorted keys, invalid UTF-8 replaced) + "\n".
std::string startup_error_line(const StartupError& error);

// Takes the lock at `path`:
//   1. missing parent directories are made with mode 0700 (failures are
//      left to the open to report);
//   2. the file is opened write-only, created with mode 0600 when missing,
//      close-on-exec, never through a symbolic link, never truncated and
//      without waiting (a FIFO there fails with ENXIO or at step 3);
//   3. it must be a regular file owned by the effective user;
//   4. flock(LOCK_EX | LOCK_NB);
//   5. only now, holding the lock, the file is emptied.
// Fails with status 42 "lock_file_create_failed" "cannot create lock file
// {path}: {reason}" (steps 2 and 3) or 41 "lock_conflict" "another tessaron
// stdio instance is already running" (step 4), details {"lock_path": path};
// the path is shown with invalid UTF-8 replaced. The lock lasts while the
// returned descriptor is open.
base::Result<base::UniqueFd, StartupError> try_acquire_lock(const std::string& path);

// Writes startup_error_line(error) to standard error in one write and ends
// the process with error.status through _exit: no clean-up runs.
[[noreturn]] void emit_startup_error_and_exit(const StartupError& error);

// try_acquire_lock(lock_path(env_var, file_name)), ending the process with
// emit_startup_error_and_exit on failure.
base::UniqueFd acquire_stdio_lock(std::string_view env_var, std::string_view file_name);

}  // namespace tessaron::core::stdio
