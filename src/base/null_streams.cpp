#include "base/null_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/background_threads.h"
#include "base/poll_thread.h"

namespace tessaron::base {
namespace {

constexpr const char* kNullDevice = "/dev/null";

// Reads and drops what arrives on the reading ends of the output
// stand-ins. Process-wide by nature: a child, or what it left running, may
// write to its stand-in long after the code that started it has gone.
class Drain {
 public:
  // Takes `read_end` (non-blocking) and drops what it delivers until its
  // end. 0, or the errno of what could not be set up (the end is closed).
  int add(UniqueFd read_end) {
    return thread_.change([&] { ends_.push_back(std::move(read_end)); });
  }

 private:
  // Drops what `fd` holds now, a bounded amount at a time so that one
  // writer that never pauses leaves the others their turn; false once it
  // ended or failed.
  static bool drop_available(int fd) {
    char buffer[64 * 1024];
    for (int reads = 0; reads < 16;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        ++reads;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
    return true;
  }

  void collect(std::vector<pollfd>& fds) const {
    for (const UniqueFd& end : ends_) fds.push_back({end.get(), POLLIN, 0});
  }

  // Reads without the lock, so that a spawn adding an end never waits on a
  // reading: only this thread removes ends, so each one polled is still
  // open.
  void ready(const std::vector<pollfd>& fds) {
    std::vector<int> ended;
    for (const pollfd& fd : fds) {
      if (fd.revents != 0 && !drop_available(fd.fd)) ended.push_back(fd.fd);
    }
    if (ended.empty()) return;
    std::lock_guard lock(thread_.mutex());
    std::erase_if(ends_, [&](const UniqueFd& end) {
      return std::find(ended.begin(), ended.end(), end.get()) != ended.end();
    });
  }

  std::vector<UniqueFd> ends_;
  // Last: it stops, and its thread ends, before the ends go.
  PollThread thread_{[this](std::vector<pollfd>& fds) {
                       collect(fds);
                       return -1;
                     },
                     [this](const std::vector<pollfd>& fds) { ready(fds); }};
};

Drain& drain() {
  static Drain instance;
  // Background work hands its stand-ins to the drain: the process's end
  // stops that work before the drain goes.
  static const bool ended_before = (BackgroundThreads::end_process_before_this_point(), true);
  (void)ended_before;
  return instance;
}

// Why neither /dev/null nor a stand-in could be had: the stand-in's errno,
// with /dev/null's failure named first.
OsError no_stand_in(int null_error, int error) {
  return OsError{error, std::string("cannot open ") + kNullDevice + " (" +
                            std::strerror(null_error) + "), nor make a stand-in for it"};
}

bool is_the_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

}  // namespace

int NullStreamOps::open(const char* path, int flags) { return ::open(path, flags); }
int NullStreamOps::pipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }

NullStreamOps& posix_null_stream_ops() {
  // Never destroyed: threads let go at the process's end may still use it.
  static auto* const ops = new NullStreamOps;
  return *ops;
}

bool is_null_device(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && is_the_device(st);
}

Result<UniqueFd, int> open_null_device(int flags, NullStreamOps& ops) {
  // A FIFO at the name (or a link to one) would hold a blocking open until
  // a writer, or a reader, comes: what stands there is looked at before it
  // is opened, and anything but the device is not opened at all.
  struct stat seen {};
  if (::stat(kNullDevice, &seen) != 0) return Err(errno);
  if (!is_the_device(seen)) return Err(ENODEV);
  // Something else may take the name before the open: it is opened without
  // waiting, and only what is held proves what it is.
  UniqueFd fd(ops.open(kNullDevice, flags | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Err(errno);
  if (!is_null_device(fd.get())) return Err(ENODEV);
  // The device never blocks; a child still gets its streams without the
  // flag, as they would be opened for it. F_SETFL takes only the status
  // flags of `flags` and leaves the rest.
  if (::fcntl(fd.get(), F_SETFL, flags) != 0) return Err(errno);
  return fd;
}

Result<UniqueFd, OsError> null_input(NullStreamOps& ops) {
  auto device = open_null_device(O_RDONLY | O_CLOEXEC, ops);
  if (device) return std::move(*device);
  int ends[2];
  if (ops.pipe2(ends, O_CLOEXEC) != 0) return Err(no_stand_in(device.error(), errno));
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

Result<UniqueFd, OsError> null_output(NullStreamOps& ops) {
  auto device = open_null_device(O_WRONLY | O_CLOEXEC, ops);
  if (device) return std::move(*device);
  int ends[2];
  if (ops.pipe2(ends, O_CLOEXEC) != 0) return Err(no_stand_in(device.error(), errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Only the drain's end is non-blocking: the child's blocks, as a write to
  // a pipe does, while the drain is behind.
  const int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Err(no_stand_in(device.error(), errno));
  }
  if (const int error = drain().add(std::move(read_end))) {
    return Err(no_stand_in(device.error(), error));
  }
  return write_end;
}

}  // namespace tessaron::base
