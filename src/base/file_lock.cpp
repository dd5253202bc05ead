/*
 * Takes flock locks by repeated non-blocking tries, so that a wait can end at a deadline or a
 * stop. A single try reports a held lock as kTimedOut; the waiting form takes that as its cue to
 * sleep and try again, and passes success or kRefused straight on. Nothing is remembered between
 * calls: the lock lives with the descriptor.
 */
#include "base/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tessaron::base {
namespace {

// One try; EINTR is tried again. 0, or -1 with errno.
int try_once(int fd, int operation, FileOps& ops) {
  for (;;) {
    if (ops.flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int operation_of(FileLockMode mode) {
  return (mode == FileLockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
}

}  // namespace

bool FileLockFailure::unsupported() const {
  return end == FileLockEnd::kRefused && (error_number == ENOLCK || error_number == EOPNOTSUPP ||
                                          error_number == ENOSYS || error_number == EINVAL);
}

std::string FileLockFailure::message() const {
  switch (end) {
    case FileLockEnd::kTimedOut:
      return "timed out waiting for another process that holds the lock";
    case FileLockEnd::kCancelled:
      return "cancelled while waiting for the lock";
    case FileLockEnd::kRefused:
      break;
  }
  return std::system_category().message(error_number);
}

Result<void, FileLockFailure> try_lock_file(int fd, FileLockMode mode, FileOps& ops) {
  if (try_once(fd, operation_of(mode), ops) == 0) return {};
  // errno is still the one flock set, as nothing runs between its failure and this test.
  if (errno == EWOULDBLOCK) return Err(FileLockFailure{FileLockEnd::kTimedOut, 0});
  return Err(FileLockFailure{FileLockEnd::kRefused, errno});
}

Result<void, FileLockFailure> lock_file(int fd, FileLockMode mode, const WaitBounds& bounds,
                                        FileOps& ops, const FileLockTiming& timing) {
  for (;;) {
    auto taken = try_lock_file(fd, mode, ops);
    // kTimedOut here means only that the lock is held just now; it becomes the final answer once
    // the deadline check below returns it.
    if (taken || taken.error().end != FileLockEnd::kTimedOut) return taken;
    if (bounds.stop().stop_requested()) return Err(FileLockFailure{FileLockEnd::kCancelled, 0});
    const SteadyTime now = timing.clock.now();
    if (now >= bounds.deadline()) return taken;
    // With 20 ms left and a poll of 50 ms it sleeps 20 ms, then makes one last try before the
    // deadline ends the wait.
    const Duration pause = std::min<Duration>(timing.poll, bounds.deadline() - now);
    if (timing.sleeper.sleep_for(pause, bounds.stop())) {
      return Err(FileLockFailure{FileLockEnd::kCancelled, 0});
    }
  }
}

int unlock_file(int fd, FileOps& ops) { return try_once(fd, LOCK_UN, ops); }

}  // namespace tessaron::base
