#pragma once

// How writers of one record log are kept apart: in this process by a lock
// object of that log alone, between processes by an advisory lock (flock)
// on the log file.
//
// The in-process locks live in a process-wide table keyed by the log's
// identity on disk (the device and inode of its directory, looked at once
// per spelling of it, and its file name), so two spellings of one sessions
// root share one lock; an entry
// lives while someone holds or waits for it. Because every flock this
// process takes on a log is taken under that log's in-process lock, the
// process never holds the file lock of one log on two descriptors at once:
// it never waits for itself.
//
// No wait here is unbounded: every writer of a log (appends, rewrites, a
// summary's save, a deletion's removal, a migration's copy; all through
// session/session_files.h) waits for the in-process lock on the Clock and
// polls the file lock with the Sleeper, both until its deadline or its
// stop; a holder of the in-process lock keeps it for bounded work only (the
// longest being its own poll of the file lock).

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"

namespace tessaron::session {

// The longest a request waits for the lock of its session's log while
// another process holds it, and how often it looks again meanwhile.
inline constexpr std::chrono::seconds kLogLockWait{10};
inline constexpr std::chrono::milliseconds kLogLockPoll{50};

// Why a bounded wait for a lock ended without it.
enum class LockWaitEnd { kTimedOut, kCancelled };

// How long a bounded wait may last: until `deadline` on `clock`, sleeping
// `poll` between looks, ended early by `stop`.
struct LockWait {
  const base::Clock& clock;
  const base::Sleeper& sleeper;
  base::SteadyTime deadline;
  std::stop_token stop;
  base::Duration poll = kLogLockPoll;
};

// The time one request may spend waiting for the locks of logs, kLogLockWait
// in all, across every step it takes (a chat's set-up binding its log, then
// storing the prompt; a fork reading its source, then writing the new log):
// each wait may last what is left, and what it lasted is then taken off. So
// the steps share one limit, and no request waits longer than the guide's
// 10 seconds however many steps wait. Thread-safe.
class LockBudget {
 public:
  explicit LockBudget(base::Duration total = kLogLockWait) : left_(total) {}

  // What is left; never below zero.
  base::Duration left() const;
  // Takes `waited` off what is left.
  void spend(base::Duration waited);

 private:
  mutable std::mutex mu_;
  base::Duration left_;  // guarded by mu_
};

// The in-process lock of one log, held while the value lives. Move-only.
class LogLock {
 public:
  // Waits until the lock is free, the deadline passes or the stop comes
  // (the only way to take it: no wait for it is without its bounds).
  static base::Result<LogLock, LockWaitEnd> acquire_within(const std::filesystem::path& log,
                                                           const LockWait& wait);

  struct Entry;

  LogLock(LogLock&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
  LogLock& operator=(LogLock&&) = delete;
  ~LogLock();

 private:
  explicit LogLock(Entry* entry) : entry_(entry) {}

  Entry* entry_ = nullptr;
};

// Why the file lock of a log was not taken: the wait ended (`end`), or the
// system refused the lock (`error_number` other than 0, for example a file
// system that does not lock files): then no writer may go on, since it
// would write without keeping other processes out.
struct FileLockError {
  LockWaitEnd end = LockWaitEnd::kTimedOut;
  int error_number = 0;
};

// Takes the exclusive flock of `fd` (through `ops`) with base::lock_file,
// trying it every `wait.poll` until the deadline or the stop; any failure
// other than "held by another process" ends it at once with its errno.
// Call only while holding the file's LogLock.
base::Result<void, FileLockError> lock_file_within(int fd, const LockWait& wait,
                                                   base::FileOps& ops = base::posix_file_ops());

// The number of logs with an entry in the table (held or waited for).
std::size_t log_locks_in_use();

}  // namespace tessaron::session
