/*
 * Ties each use of a child's process id to a LiveChild record shared with the child table's stop
 * and the reaper, because the stop may reap the child at any moment. Signals and the final reap
 * take the record's lock and look at `gone` first; the waits before them run unlocked and settle
 * afterwards who got there first. Each ending leaves a status or a wait error behind, sets reaped_
 * and drops live_, and later calls answer from those fields. Release and destruction go through
 * end(), which falls back to detach().
 */
#include "base/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/exit_wait.h"
#include "base/reaper.h"

namespace tessaron::base {

// On Linux a raw status of 256 is an exit with code 1, while 9 is a death by SIGKILL: none here, 9
// from signal().
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// The -1 and the emptied live_ are what keep the moved-from object's destructor from ending the
// child that now belongs here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      ops_(other.ops_),
      wait_error_(other.wait_error_),
      live_(std::move(other.live_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_),
      reaped_(other.reaped_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended before its fields are overwritten, so an assignment can block
    // for the grace. The self-check above keeps a self-move from killing its own child.
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    ops_ = other.ops_;
    wait_error_ = other.wait_error_;
    live_ = std::move(other.live_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = other.status_;
    reaped_ = other.reaped_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !reaped_) static_cast<void>(end());
  pid_ = -1;
  live_.reset();
}

void Child::adopt_ending() {
  // Copied out first, since the reset below may drop the last reference to the record.
  const std::optional<int> raw = live_ ? live_->reaped_status : std::nullopt;
  reaped_ = true;
  live_.reset();
  // The stop reaped it and kept the status; without one, the id was lost to
  // a wait elsewhere.
  if (raw) {
    status_ = ExitStatus{*raw};
  } else if (!status_) {
    wait_error_ = OsError{ECHILD};
  }
}

void Child::give_up(int error) {
  wait_error_ = OsError{error};
  // reaped_ here means "no longer ours", not that a status was collected: it is what stops
  // release() and while_live() from using the id again.
  reaped_ = true;
  if (live_) live_->retire();
  live_.reset();
}

void Child::settle_failed_wait(int error) {
  // This copy keeps the mutex alive: both branches reset live_, and the guard, declared later,
  // unlocks before the copy goes.
  const std::shared_ptr<LiveChild> live = live_;
  std::lock_guard lock(live->mu);
  if (live->gone) {
    adopt_ending();
  } else {
    give_up(error);
  }
}

Result<ExitStatus, OsError> Child::outcome() const {
  if (wait_error_) return Err(*wait_error_);
  return status_.value_or(ExitStatus{});
}

template <class Send>
bool Child::while_live(Send send) {
  if (pid_ <= 0 || reaped_ || !live_) return false;
  // The lock is held across `send`, so a stop that takes it to reap cannot free the id between the
  // check and the kill.
  const std::shared_ptr<LiveChild> live = live_;
  std::lock_guard lock(live->mu);
  if (live->gone) {
    adopt_ending();
    return false;
  }
  return send();
}

Result<std::optional<ExitStatus>, OsError> Child::peek_exit() {
  if (wait_error_) return Err(*wait_error_);
  if (status_) return status_;
  if (pid_ <= 0 || !live_) return std::optional<ExitStatus>{};
  siginfo_t info{};
  // WNOWAIT leaves the exited child a zombie, so its id cannot be reused before wait() reaps it.
  const int flags = WEXITED | WNOHANG | WNOWAIT;
  int rc;
  while ((rc = ops_->waitid(P_PID, static_cast<id_t>(pid_), &info, flags)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    settle_failed_wait(errno);
    auto ended = outcome();
    if (!ended) return Err(ended.error());
    return std::optional<ExitStatus>(*ended);
  }
  // With WNOHANG a child still running also gives 0, told apart only by si_pid staying at the zero
  // set above.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from(info);
  return status_;
}

Result<ExitStatus, OsError> Child::wait(const ChildWait& bounds) {
  if (wait_error_) return Err(*wait_error_);
  if (reaped_ || pid_ <= 0 || !live_) return status_.value_or(ExitStatus{});
  // A status already seen by peek_exit() skips the waiting but not the reaping below.
  if (!status_) {
    switch (wait_for_exit(*ops_, live_->exit, bounds.deadline(), bounds.stop())) {
      case ExitWait::kExited:
        break;
      case ExitWait::kDeadline:
        return Err(OsError{ETIMEDOUT});
      case ExitWait::kStopped:
        return Err(OsError{ECANCELED});
      case ExitWait::kFailed:
        settle_failed_wait(errno);
        return outcome();
    }
  }
  // Exited: the status is read without reaping, outside the record's lock,
  // so that until the reap below the id (and the group) stays ours for a
  // stop to signal. Neither call can block any more.
  siginfo_t info{};
  const int exited = WEXITED | WNOWAIT | WNOHANG;
  int rc;
  while ((rc = ops_->waitid(P_PID, static_cast<id_t>(pid_), &info, exited)) != 0 &&
         errno == EINTR) {
  }
  // Saved before the lock is taken, as later calls may change errno. It is judged only after
  // `gone`: a stop that reaped first makes waitid fail with ECHILD, yet its status is the answer.
  int exit_error = rc == 0 ? 0 : errno;
  if (rc == 0 && info.si_pid == 0) exit_error = ECHILD;  // readable, yet not exited: not ours
  const std::shared_ptr<LiveChild> live = live_;
  std::lock_guard lock(live->mu);
  if (live->gone) {
    adopt_ending();
    return outcome();
  }
  if (exit_error != 0) {
    give_up(exit_error);
    return outcome();
  }
  int raw = 0;
  pid_t reaped;
  while ((reaped = ops_->waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped != pid_) {
    give_up(reaped < 0 ? errno : ECHILD);
    return outcome();
  }
  status_ = ExitStatus{raw};
  reaped_ = true;
  live->retire();
  live_.reset();
  return *status_;
}

int Child::poll_with_exit(pollfd* fds, nfds_t count, nfds_t exit_slot, int timeout_ms,
                          ExitWatch::Looks& looks) {
  if (!live_) {
    // poll(2) ignores a negative descriptor, so the other slots are still served.
    fds[exit_slot] = {-1, POLLIN, 0};
    return ops_->poll(fds, count, timeout_ms);
  }
  return live_->exit.poll(*ops_, fds, count, exit_slot, timeout_ms, looks);
}

bool Child::signal_group(int sig) {
  if (!group_) return false;
  return while_live([&] { return ops_->kill(-pid_, sig) == 0; });
}

bool Child::signal_child(int sig) {
  return while_live([&] { return ops_->kill(pid_, sig) == 0; });
}

Child::Ended Child::end(std::chrono::milliseconds grace) {
  Ended ended;
  if (pid_ > 0 && !reaped_ && live_) {
    signal_group(SIGTERM);
    signal_child(SIGKILL);
    signal_group(SIGKILL);
  }
  const ChildWait within_grace(std::chrono::steady_clock::now() + grace, {});
  auto waited = wait(within_grace);
  if (waited) {
    ended.status = *waited;
  } else if (waited.error().code == ETIMEDOUT && !reaped_ && live_) {
    // Not ended by the kill in time: the kernel holds it (a mount that
    // never answers). The reaper takes it whenever it exits.
    ended.left = live_;
    detach();
  } else {
    ended.error = waited.error();
  }
  return ended;
}

void Child::detach() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_ && live_) reaper().add(std::move(live_));
  live_.reset();
  // Without an id or a record, later signals and the destructor do nothing.
  pid_ = -1;
}
}  // namespace tessaron::base
