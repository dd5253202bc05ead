#include "base/exit_wait.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/stop_wake.h"

namespace tessaron::base {

ExitWait wait_for_exit(ChildOps& ops, int pidfd, SteadyTime deadline, const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  const StopEventFd wake(stop);
  for (;;) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    // Without a wake descriptor the stop is looked at every 50 ms.
    if (stop.stop_possible() && !wake.valid()) {
      timeout_ms = std::min(timeout_ms, StopEventFd::kStopLookMs);
    }
    const int ready = ops.poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return ExitWait::kFailed;
    if (ready > 0 && fds[0].revents != 0) return ExitWait::kExited;
    if (stop.stop_requested()) return ExitWait::kStopped;
    if (Clock::now() >= deadline) return ExitWait::kDeadline;
  }
}

bool reap_within(ChildOps& ops, pid_t pid, std::chrono::milliseconds grace) {
  const SteadyTime until = std::chrono::steady_clock::now() + grace;
  for (auto pause = std::chrono::microseconds(200);;) {
    int raw = 0;
    const pid_t reaped = ops.waitpid(pid, &raw, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

ExitStatus status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus{(info.si_status & 0xff) << 8};
    case CLD_DUMPED:
      return ExitStatus{(info.si_status & 0x7f) | 0x80};
    default:
      return ExitStatus{info.si_status & 0x7f};
  }
}

}  // namespace tessaron::base
