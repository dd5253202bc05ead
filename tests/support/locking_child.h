#pragma once

// A peer process that holds the advisory lock (flock) of a file until the
// test ends it: what another tessaron, or a user's `flock -x`, does.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tessaron::test {

// A child process that holds the flock of `path` (exclusive unless
// `operation` says LOCK_SH) until it is ended. The file must exist.
class LockingChild {
 public:
  explicit LockingChild(const std::filesystem::path& path, int operation = LOCK_EX) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string name = path.native();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, operation) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;
  ~LockingChild() { end(); }

  bool locked() const { return locked_; }
  // Ends the child, and with it its lock.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace tessaron::test
