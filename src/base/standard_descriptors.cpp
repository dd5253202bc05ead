#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessaron::base {
namespace {

// Bit n: descriptor n was closed at start. Written once, before any thread.
std::atomic<unsigned> closed_bits{0};
std::atomic<bool> opened{false};

}  // namespace

void open_standard_descriptors() {
  if (opened.exchange(true)) return;
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1U << fd;
    // The lowest free number, `fd` itself while those below it are open;
    // should one of them have stayed closed, it is moved to `fd`.
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  closed_bits.store(closed);
}

bool closed_at_start(int fd) {
  if (fd < 0 || fd > 2) return false;
  return (closed_bits.load() & (1U << fd)) != 0;
}

}  // namespace tessaron::base
