/*
 * Builds small seccomp BPF programs that make chosen system calls fail with a set errno while
 * others go through. Each public function fills an array on its stack and hands it to install(),
 * which returns nullopt on success or the reason for failure. Jump offsets count instructions to
 * skip, so adding or moving one means recounting them.
 */
#include "support/landlock_filter.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace tessaron::test {

namespace {

// Installs `code` for every thread of the process, for good.
std::optional<std::string> install(sock_filter* code, std::size_t length) {
  sock_fprog program{static_cast<unsigned short>(length), code};
  // An unprivileged process may install a filter only after this, and it stays set even if the
  // next step fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("no_new_privs refused: ") + std::strerror(errno);
  }
  // TSYNC can report a thread it could not synchronise as a positive thread id, so anything but 0
  // is a failure.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    return std::string("a seccomp filter cannot be installed here: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refuse_landlock(const std::string& how) {
  // Any word other than "enosys" gives EPERM, unknown ones included.
  const unsigned refused = how == "enosys" ? ENOSYS : EPERM;
  const bool only_restrict = how == "restrict";
  // For "restrict" two comparisons get ~0u, which no real call number equals, so those calls reach
  // ALLOW. The first jump of 3 skips two comparisons and ALLOW, landing on ERRNO.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, only_restrict ? ~0u : SYS_landlock_create_ruleset, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, only_restrict ? ~0u : SYS_landlock_add_rule, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (refused & SECCOMP_RET_DATA)),
  };
  return install(code, std::size(code));
}

std::optional<std::string> refuse_clone_with_pidfd(int error) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 2),
      // clone's flags: its first argument (the low word holds them all).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
  };
  return install(code, std::size(code));
}

std::optional<std::string> answer_without_process_descriptors() {
  constexpr unsigned kEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  // Four calls share the ENOSYS return; clone jumps 1 past it to the flag test, and other calls
  // jump 4 to the final ALLOW.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 4),
      BPF_STMT(BPF_RET | BPF_K, kEnosys),
      // clone's flags: its first argument (the low word holds them all).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install(code, std::size(code));
}

}  // namespace tessaron::test
