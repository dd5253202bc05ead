#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_write.h"
#include "base/null_streams.h"

namespace tessaron::base {
namespace {

// Bit n: descriptor n was closed at start. Written once, before any thread.
std::atomic<unsigned> closed_bits{0};
std::atomic<bool> opened{false};

int plain_open(const char* path, int flags) { return ::open(path, flags); }

// The null device's opening through a HoldingOpen.
class HoldingOps : public NullStreamOps {
 public:
  explicit HoldingOps(HoldingOpen open) : open_(open) {}
  int open(const char* path, int flags) override { return open_(path, flags); }

 private:
  HoldingOpen open_;
};

// Where /dev/null is missing (a minimal sandbox's /dev), unreachable (a
// /dev mounted nodev), refused, or not the device, the number is held by "/" opened with
// O_PATH: a descriptor of no file's contents, which every system has and
// which needs no permission. A read or a write through it, by this process
// or by a child that inherits it, fails with EBADF exactly as on the closed
// descriptor, so nothing written can ever land in a file. A pipe would make
// a child's write a SIGPIPE (or wait on a full buffer), a memory file would
// keep everything written to it.
constexpr int kStandInFlags = O_PATH | O_DIRECTORY;

}  // namespace

void open_standard_descriptors() { open_standard_descriptors(&plain_open); }

void open_standard_descriptors(HoldingOpen open) {
  if (opened.exchange(true)) return;
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1U << fd;
    // Only the device itself: a regular file at the name (a shell's
    // redirection in a writable /dev without the device) would keep what
    // children write to this number, and a FIFO would hold up their writes
    // (or, opened for one way only, the open itself).
    HoldingOps ops(open);
    auto device = open_null_device(O_RDWR, ops);
    int held = device ? device->release() : open("/", kStandInFlags);
    if (held < 0) {
      // Any later open could take this number and receive what is meant
      // for standard output or error: nothing more is opened.
      const int error = errno;
      if (fd != 2 && ::fcntl(STDERR_FILENO, F_GETFD) != -1) {
        const std::string line = "tessaron: cannot hold descriptor " + std::to_string(fd) +
                                 ", closed at start: " + std::strerror(error) + "\n";
        static_cast<void>(write_all(STDERR_FILENO, line));
      }
      ::_exit(1);
    }
    // The lowest free number, `fd` itself while those below it are open;
    // should one of them have stayed closed, it is moved to `fd`.
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  closed_bits.store(closed);
}

bool closed_at_start(int fd) {
  if (fd < 0 || fd > 2) return false;
  return (closed_bits.load() & (1U << fd)) != 0;
}

int write_standard(int fd, std::string_view text) {
  if (closed_at_start(fd)) return EBADF;
  return write_all(fd, text);
}

UniqueFd closed_stand_in() {
  UniqueFd held(::open("/", kStandInFlags | O_CLOEXEC));
  if (!held.valid() || held.get() > 2) return held;
  // Only while a standard number is free, which open_standard_descriptors
  // prevents in the program; never hand one out.
  return UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace tessaron::base
