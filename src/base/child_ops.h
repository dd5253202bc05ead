#pragma once

// The system calls through which a child gets its streams and is fed,
// watched and reaped: the spawner's one seam over the system (base/spawn.h).

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstddef>

#include "base/null_streams.h"

namespace tessaron::base {

// The system calls through which a child gets its streams and is fed,
// watched and reaped, as one seam: tests derive from it and make any one
// call fail. Every member behaves like the POSIX call of the same name (-1
// and errno on failure); the defaults make that call (`write` through
// write_without_sigpipe, so a child that closed its input gives EPIPE, never
// a signal). Its `open` (of the null device, for the "null" modes) and
// `pipe2` (every pipe of a spawn, the null device's stand-ins included) are
// NullStreamOps' (base/null_streams.h). Implementations must be
// thread-safe.
class ChildOps : public NullStreamOps {
 public:
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms);
  virtual int waitid(idtype_t type, id_t id, siginfo_t* info, int options);
  virtual pid_t waitpid(pid_t pid, int* status, int options);
  // A signal to a child (`pid`) or to its group (`-pid`), as kill(2).
  virtual int kill(pid_t pid, int sig);
  // The child's exec of its program, as execve(2). Called in the child,
  // between its making and its program, where it may share this process's
  // memory and the errno of the thread that started it: only system calls
  // (a test's may block here as an exec on a mount that never answers does),
  // and while it holds the child, only calls that do not fail.
  virtual int execve(const char* path, char* const argv[], char* const envp[]);
  // The making of a child sharing this process's memory, as clone(2)'s
  // glibc wrapper with a parent's and a child's word: the child runs
  // `entry(arg)` on `stack`. A kernel before 5.2 ignores CLONE_PIDFD and
  // leaves `*pidfd` as it was; a filter may refuse the call.
  virtual pid_t clone(int (*entry)(void*), void* stack, int flags, void* arg, int* pidfd,
                      pid_t* child_tid);
  // A descriptor of the child `pid` (pidfd_open(2)): a kernel before 5.3
  // answers ENOSYS, a filter EPERM or ENOSYS; the default asks the kernel
  // once it has answered either, for the life of the process.
  virtual int pidfd_open(pid_t pid);
};

// The plain POSIX calls. Stateless and thread-safe.
ChildOps& posix_child_ops();

// One write(2) to a pipe whose reader may be gone, without this process
// receiving SIGPIPE: the signal is blocked on this thread for the write and
// a pending one it raised is consumed. Returns what write(2) returns (errno
// EPIPE when the reader is gone).
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// Makes `fd` non-blocking: 0, or -1 with errno set.
int set_nonblocking(int fd);

}  // namespace tessaron::base
