/*
 * Tells a parent how a forked child's start went: an int read from the pipe is the errno of a
 * failed step, while end of file is taken as the exec having closed it, which shows only once the
 * parent has closed its own writing end too.
 */
#include "base/report_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/stop_wake.h"

namespace tessaron::base {

int open_report_pipe(ChildStart& state, UniqueFd& read_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  state.report_write.reset(::fcntl(fds[1], F_DUPFD_CLOEXEC, kPassedDescriptor + 1));
  // Saved before the close below, which may overwrite errno.
  const int error = errno;
  ::close(fds[1]);
  if (!state.report_write.valid()) return error;
  state.setup.report_fd = state.report_write.get();
  return 0;
}

int wait_for_exec(int report_fd, const StartBounds& start) {
  const WaitBounds& bounds = start.bounds;
  const StopEventFd wake(bounds.stop());
  for (;;) {
    pollfd fds[2] = {{report_fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning at 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline() -
                                                                   std::chrono::steady_clock::now())
                          .count();
    int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    // Without a wake descriptor the stop is looked at every 50 ms.
    if (bounds.stop().stop_possible() && !wake.valid()) {
      timeout_ms = std::min(timeout_ms, StopEventFd::kStopLookMs);
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return errno;
    // Looked at before the bounds, so a report ready at the deadline still counts; a bare hang-up
    // (POLLHUP) lands here too.
    if (ready > 0 && fds[0].revents != 0) {
      int reported = 0;
      ssize_t n;
      while ((n = ::read(report_fd, &reported, sizeof reported)) < 0 && errno == EINTR) {
      }
      if (n == 0) return 0;
      if (n < 0) return errno;
      return n == sizeof reported && reported > 0 ? reported : EIO;
    }
    if (start.ended()) return start.cut();
  }
}

}  // namespace tessaron::base
