#include "base/exit_watch.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace tessaron::base {

namespace {
using WatchClock = std::chrono::steady_clock;
}  // namespace

int ExitWatch::Looks::until_next() {
  const auto now = WatchClock::now();
  if (pause_.count() == 0) {
    pause_ = kFirstLook;
    next_ = now + pause_;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, kLongestLook.count()));
}

bool ExitWatch::Looks::due() { return until_next() == 0; }

void ExitWatch::Looks::taken() {
  pause_ = std::min(pause_ * 2, kLongestLook);
  next_ = WatchClock::now() + pause_;
}

ExitWatch ExitWatch::by_descriptor(pid_t pid, UniqueFd pidfd) {
  return ExitWatch(pid, std::move(pidfd));
}

ExitWatch ExitWatch::by_id(pid_t pid) { return ExitWatch(pid, UniqueFd()); }

bool ExitWatch::ended_by_id(ChildOps& ops) const {
  siginfo_t info{};
  info.si_pid = 0;
  int rc;
  while ((rc = ops.waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) !=
             0 &&
         errno == EINTR) {
  }
  return rc != 0 || info.si_pid != 0;
}

int ExitWatch::poll(ChildOps& ops, pollfd* fds, nfds_t count, nfds_t exit_slot, int timeout_ms,
                    Looks& looks) const {
  fds[exit_slot] = {descriptor(), POLLIN, 0};
  if (pidfd_.valid()) return ops.poll(fds, count, timeout_ms);
  const int pause = looks.until_next();
  const int ready = ops.poll(fds, count, timeout_ms < 0 ? pause : std::min(timeout_ms, pause));
  if (ready < 0 || !looks.due()) return ready;
  looks.taken();
  if (!ended_by_id(ops)) return ready;
  fds[exit_slot].revents = POLLIN;
  return ready + 1;
}

}  // namespace tessaron::base
