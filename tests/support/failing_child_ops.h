#pragma once

// A ChildOps that makes the null device, the pipes, and the writes, reads,
// polls and waits of a running child fail on cue, passing every other call
// through to the system.
//
//   test::FailingChildOps ops;
//   ops.read_error = EIO;  // a read whose bytes hold kFailMarker fails
//   ... spawn with .ops = &ops; the child prints kFailMarker on stdout ...

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/spawn.h"

namespace tessaron::test {

class FailingChildOps : public base::ChildOps {
 public:
  // What a child prints to make the read that takes it fail.
  static constexpr std::string_view kFailMarker = "<<read-fails>>";

  // A read whose bytes hold kFailMarker fails with this error instead; the
  // bytes are lost, as after a real failure. 0: reads pass.
  int read_error = 0;
  // The next `interrupted_reads` reads fail with `interrupt_error` before
  // reading anything.
  std::atomic<int> interrupted_reads{0};
  int interrupt_error = EINTR;
  // The next `poll_failures` polls fail with `poll_error` (negative: all).
  std::atomic<int> poll_failures{0};
  int poll_error = 0;
  // Every exit check (waitid) reaps the child, as a foreign reaper would,
  // and fails with this error. 0: checks pass.
  int waitid_error = 0;
  // Every waitpid reaps the child for real and then fails with this error.
  int waitpid_error = 0;
  // Every write to the child's standard input fails with this error before
  // writing anything. 0: writes pass.
  int write_error = 0;
  // How many polls were made.
  std::atomic<int> polls{0};
  // Every open of the null device fails with this error, as on a system
  // without /dev/null (ENOENT) or with /dev mounted nodev (EACCES). 0: opens
  // pass.
  int null_device_error = 0;
  // When set (and null_device_error is 0), the null device opens as this
  // file: a regular file at /dev/null, as a shell's redirection leaves one
  // in a writable /dev without the device.
  std::string null_device_file;
  // Every pipe fails with this error. 0: pipes pass.
  int pipe_error = 0;

  // Every exec blocks for good in the child, as an exec (or the PATH search
  // before it) on a mount that never answers does; a kill still ends it.
  bool exec_never_answers = false;

  int execve(const char* path, char* const argv[], char* const envp[]) override {
    if (!exec_never_answers) return base::ChildOps::execve(path, argv, envp);
    for (;;) ::pause();
  }

  int open(const char* path, int flags) override {
    if (null_device_error == 0 && !null_device_file.empty()) {
      return base::ChildOps::open(null_device_file.c_str(), flags);
    }
    if (null_device_error == 0) return base::ChildOps::open(path, flags);
    errno = null_device_error;
    return -1;
  }

  int pipe2(int fds[2], int flags) override {
    if (pipe_error == 0) return base::ChildOps::pipe2(fds, flags);
    errno = pipe_error;
    return -1;
  }

  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (write_error == 0) return base::ChildOps::write(fd, data, size);
    errno = write_error;
    return -1;
  }

  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (interrupted_reads.load() > 0) {
      --interrupted_reads;
      errno = interrupt_error;
      return -1;
    }
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0 && read_error != 0 &&
        std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(n))
                .find(kFailMarker) != std::string_view::npos) {
      errno = read_error;
      return -1;
    }
    return n;
  }

  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    ++polls;
    if (poll_failures.load() != 0) {
      if (poll_failures.load() > 0) --poll_failures;
      errno = poll_error;
      return -1;
    }
    return ::poll(fds, count, timeout_ms);
  }

  int waitid(idtype_t type, id_t id, siginfo_t* info, int options) override {
    if (waitid_error == 0) return ::waitid(type, id, info, options);
    siginfo_t reaped{};
    ::waitid(type, id, &reaped, WEXITED | WNOHANG);
    errno = waitid_error;
    return -1;
  }

  pid_t waitpid(pid_t pid, int* status, int options) override {
    if (waitpid_error == 0) return ::waitpid(pid, status, options);
    int ignored = 0;
    ::waitpid(pid, &ignored, options);
    errno = waitpid_error;
    return -1;
  }
};

}  // namespace tessaron::test
