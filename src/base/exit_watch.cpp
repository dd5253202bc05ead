/*
 * Puts one child's end into a caller's poll set, as a real descriptor or, without one, as short
 * polls each followed by a waitid. In the second form the exit slot holds -1, which poll(2) skips,
 * and its revents and the count are filled in by hand.
 */
#include "base/exit_watch.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace tessaron::base {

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
  // With WNOHANG a child still running also gives 0; only si_pid left at 0 tells it apart.
  return rc != 0 || info.si_pid != 0;
}

int ExitWatch::poll(ChildOps& ops, pollfd* fds, nfds_t count, nfds_t exit_slot, int timeout_ms,
                    Looks& looks) const {
  fds[exit_slot] = {descriptor(), POLLIN, 0};
  if (pidfd_.valid()) return ops.poll(fds, count, timeout_ms);
  const int pause = looks.pause_ms();
  const bool capped = timeout_ms < 0 || timeout_ms > pause;
  const int ready = ops.poll(fds, count, capped ? pause : timeout_ms);
  if (ready < 0) return ready;
  // Only a pause that ran out in full lengthens the next: 1, 2, 4 and so on to 32, then 50 ms.
  if (ready == 0 && capped) looks.grow();
  if (!ended_by_id(ops)) return ready;
  fds[exit_slot].revents = POLLIN;
  return ready + 1;
}

}  // namespace tessaron::base
