#pragma once

// The one way the program takes an advisory lock on a file (flock(2)): a
// lock another process may hold for as long as it likes (a server stopped
// with Ctrl-Z, a user's `flock -x`), so every wait for it takes the two
// bounds of every wait (base/wait_bounds.h), neither with a default.
//
// The lock is only ever tried (LOCK_NB), with a short sleep between tries,
// on the caller's own thread: no thread is ever left blocked in flock, so
// no lock is taken late for a caller that has stopped waiting, and no
// stray holder keeps it after its caller has answered. A signal that
// interrupts a try is no failure: it is tried again.
//
//   auto locked = base::lock_file(fd, base::FileLockMode::kShared, bounds);
//   if (!locked) return answer_for(locked.error());  // timed out, cancelled, refused
//
// What it rests on: flock. A file system that does not lock files (some
// NFS and FUSE mounts: ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL) answers
// kRefused with that errno at once; each caller says whether it goes on
// without the lock or refuses (FileLockFailure::unsupported tells them
// apart from other refusals).

#include <chrono>
#include <string>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

enum class FileLockMode { kShared, kExclusive };

// How long a wait sleeps between two tries.
inline constexpr std::chrono::milliseconds kFileLockPoll{50};

// Why a lock was not taken.
enum class FileLockEnd {
  kTimedOut,   // another process held it until the deadline
  kCancelled,  // the stop came first
  kRefused,    // flock failed for another reason than "held" (error_number)
};

struct FileLockFailure {
  FileLockEnd end = FileLockEnd::kTimedOut;
  int error_number = 0;  // set for kRefused only

  // A file system that does not lock files at all (ENOLCK, EOPNOTSUPP,
  // ENOSYS, EINVAL), as opposed to any other refusal.
  bool unsupported() const;
  // "timed out waiting for another process that holds the lock",
  // "cancelled while waiting for the lock", or the errno's text.
  std::string message() const;
};

// What a wait reads the time from and sleeps on, and how long it sleeps
// between tries; tests pass a FakeClock and a FakeSleeper.
struct FileLockTiming {
  const Clock& clock = real_clock();
  const Sleeper& sleeper = real_sleeper();
  Duration poll = kFileLockPoll;
};

// Takes the lock of `mode` on the open file `fd` through `ops.flock`. It is
// tried at once, even when the deadline has passed or the stop has come
// (so a lock that is free is always taken); while another process holds
// it, it is tried again every `timing.poll` (less when the deadline is
// nearer) until the deadline passes or the stop comes. The descriptor keeps
// the lock until it is closed or unlock_file is called; a lock of the other
// mode that `fd` already holds is converted. Thread-safe for distinct
// descriptors.
Result<void, FileLockFailure> lock_file(int fd, FileLockMode mode, const WaitBounds& bounds,
                                        FileOps& ops = posix_file_ops(),
                                        const FileLockTiming& timing = {});

// One try, never a wait: the lock when no other process holds it, else
// kTimedOut (at once) or kRefused.
Result<void, FileLockFailure> try_lock_file(int fd, FileLockMode mode,
                                            FileOps& ops = posix_file_ops());

// Lets go of the lock `fd` holds (a signal's interruption tried again): 0,
// or -1 with errno.
int unlock_file(int fd, FileOps& ops = posix_file_ops());

}  // namespace tessaron::base
