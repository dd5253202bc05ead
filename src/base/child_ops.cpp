#include "base/child_ops.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace tessaron::base {

ssize_t ChildOps::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
int ChildOps::poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
int ChildOps::waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  return ::waitid(type, id, info, options);
}
pid_t ChildOps::waitpid(pid_t pid, int* status, int options) {
  return ::waitpid(pid, status, options);
}
int ChildOps::kill(pid_t pid, int sig) { return ::kill(pid, sig); }
int ChildOps::execve(const char* path, char* const argv[], char* const envp[]) {
  return ::execve(path, argv, envp);
}

pid_t ChildOps::clone(int (*entry)(void*), void* stack, int flags, void* arg, int* pidfd,
                      pid_t* child_tid) {
  return ::clone(entry, stack, flags, arg, pidfd, nullptr, child_tid);
}
int ChildOps::pidfd_open(pid_t pid) {
  // A kernel without the call (ENOSYS) or a filter that refuses it (EPERM,
  // which the call itself never answers) answers so for the life of the
  // process: asked once (valgrind warns at every call it does not know).
  static std::atomic<int> refused{0};
  if (const int known = refused.load(std::memory_order_relaxed); known != 0) {
    errno = known;
    return -1;
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    refused.store(errno, std::memory_order_relaxed);
  }
  return fd;
}

ssize_t ChildOps::write(int fd, const void* data, std::size_t size) {
  return write_without_sigpipe(fd, static_cast<const char*>(data), size);
}

ChildOps& posix_child_ops() {
  // Never destroyed: threads let go at the process's end may still use it.
  static auto* const ops = new ChildOps;
  return *ops;
}

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace tessaron::base
