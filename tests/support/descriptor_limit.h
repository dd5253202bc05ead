#pragma once

// Running part of a test under another soft limit on descriptors. A forked
// child takes the limit, so the test program's own is left as it is (a
// lowered limit could not be raised again past a lowered hard one, and the
// tests after it would run under it).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tessaron::test {

// What the child holds when `body` starts.
enum class InheritedDescriptors {
  // Whatever the test program held at the fork.
  kKept,
  // Descriptors 0, 1 and 2 only: what the program holds at the fork (other
  // tests' descriptors, a pipe another thread has open that moment, one
  // above the limit inherited from whatever started it) would change what
  // the child finds free.
  kStandardOnly,
};

// Runs `body` in a forked child whose soft limit on descriptors is `soft`;
// the child's exit status (body's return value; 100-102 where the setup
// failed), or -1 where it did not exit.
inline int in_child_with_soft_limit(rlim_t soft, InheritedDescriptors inherited,
                                    const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (inherited == InheritedDescriptors::kStandardOnly && ::close_range(3, ~0U, 0) != 0) {
      ::_exit(102);
    }
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
    limit.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(101);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tessaron::test
