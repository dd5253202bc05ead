/*
 * Polls the child's end together with a descriptor that a stop request makes readable, and sorts
 * each wake-up into exit, stop or deadline. One Looks object spans the whole wait, so its pauses
 * lengthen from round to round. The status conversion stands apart from the wait and packs a
 * siginfo_t into the bits that WIFEXITED and its kin read.
 */
#include "base/exit_wait.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/stop_wake.h"

namespace tessaron::base {

ExitWait wait_for_exit(ChildOps& ops, const ExitWatch& watch, SteadyTime deadline,
                       const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  const StopEventFd wake(stop);
  ExitWatch::Looks looks;
  for (;;) {
    pollfd fds[2] = {{-1, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // Rounded up: with 0.4 ms left it polls for 1 ms instead of spinning on a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    // Without a wake descriptor the stop is looked at every 50 ms.
    if (stop.stop_possible() && !wake.valid()) {
      timeout_ms = std::min(timeout_ms, StopEventFd::kStopLookMs);
    }
    const int ready = watch.poll(ops, fds, 2, 0, timeout_ms, looks);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return ExitWait::kFailed;
    if (ready > 0 && fds[0].revents != 0) return ExitWait::kExited;
    if (stop.stop_requested()) return ExitWait::kStopped;
    if (Clock::now() >= deadline) return ExitWait::kDeadline;
  }
}

ExitStatus status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      // Exit code 3 becomes 0x300; the low seven bits stay zero, which marks a normal exit.
      return ExitStatus{(info.si_status & 0xff) << 8};
    case CLD_DUMPED:
      return ExitStatus{(info.si_status & 0x7f) | 0x80};
    default:
      return ExitStatus{info.si_status & 0x7f};
  }
}

}  // namespace tessaron::base
