/*
 * Runs a callback in a forked child that has unshared its mount namespace, and carries the
 * resulting text back through a pipe. The parent reads to end of file before it waits, so an
 * answer larger than the pipe's buffer does not leave both sides waiting.
 */
#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tessaron::test {

base::Result<std::string, std::string> in_mount_namespace(
    const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return base::Err(std::string("pipe: ") + std::strerror(errno));
  // Read before the unshare: in a new user namespace these calls give the overflow ids until the
  // maps are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    auto write_id_map = [](const char* file, const std::string& text) {
      std::ofstream(file) << text;
    };
    if (::unshare(uid == 0 ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS)) != 0) {
      out = std::string("SKIP: no mount namespace: ") + std::strerror(errno);
    } else {
      if (uid != 0) {
        // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this goes
        // first.
        write_id_map("/proc/self/setgroups", "deny");
        write_id_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_id_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
      }
      // As root, shared mounts would otherwise pass what `body` mounts back to the original
      // namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        out = std::string("SKIP: mounts cannot be made private: ") + std::strerror(errno);
      } else {
        out = body();
      }
    }
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Err(std::string("the child failed: ") + out);
  }
  return out;
}

}  // namespace tessaron::test
