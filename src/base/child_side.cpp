#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/child_start.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tessaron::base {

namespace {

// A system call of the child's: the result, or -1 with errno set (the
// caller's thread's errno, which nothing else touches meanwhile: the thread
// that made the child waits with every signal blocked).
TESSARON_CHILD_SIDE long child_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

// Closes every descriptor from `first` up, except the (at most two) in
// `keep`.
TESSARON_CHILD_SIDE void close_from(unsigned first, int keep_a, int keep_b) {
  int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
  unsigned from = first;
  for (int k : keep) {
    if (k < 0 || static_cast<unsigned>(k) < from) continue;
    if (static_cast<unsigned>(k) > from &&
        child_call(SYS_close_range, from, static_cast<long>(k) - 1, 0) != 0) {
      for (unsigned fd = from; fd < static_cast<unsigned>(k); ++fd) child_call(SYS_close, fd);
    }
    from = static_cast<unsigned>(k) + 1;
  }
  if (child_call(SYS_close_range, from, static_cast<long>(~0U), 0) != 0) {
    // A kernel older than close_range: every number below the limit.
    struct rlimit now {};
    const rlim_t below =
        child_call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&now)) == 0
            ? now.rlim_cur
            : 1024;
    for (rlim_t fd = from; fd < below; ++fd) child_call(SYS_close, static_cast<long>(fd));
  }
}

// Ends the child after a failed step, its errno told first.
[[noreturn]] TESSARON_CHILD_SIDE void child_failed(const ChildSetup& setup, int error) {
  if (setup.failed != nullptr) {
    setup.failed->store(error, std::memory_order_release);
  } else {
    while (child_call(SYS_write, setup.report_fd, reinterpret_cast<long>(&error), sizeof error) <
               0 &&
           errno == EINTR) {
    }
  }
  for (;;) child_call(SYS_exit, 127);
}

// The kernel's form of a signal's disposition, all zero: SIG_DFL, no flags,
// nothing masked, whatever the order of its fields.
struct KernelDefaultAction {
  unsigned long words[4] = {0, 0, 0, 0};
};
// The size of the kernel's signal set.
constexpr long kKernelSigsetSize = 8;
constexpr int kKernelSignals = 64;

}  // namespace

[[noreturn]] TESSARON_CHILD_SIDE void run_child(const ChildSetup& setup, char* const argv[],
                                                char* const envp[], ChildOps& ops) {
  // Every descriptor the child need not hold goes first, before any step
  // that can wait (the folder, the exec, on a mount that never answers):
  // a child stuck there holds nothing of another start's.
  const int from[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
  for (int to = 0; to < 3; ++to) {
    if (from[to] < 0) continue;
    if (from[to] == to ? child_call(SYS_fcntl, to, F_SETFD, 0) != 0
                       : child_call(SYS_dup3, from[to], to, 0) < 0) {
      child_failed(setup, errno);
    }
  }
  if (setup.passed_fd >= 0 &&
      (setup.passed_fd == kPassedDescriptor
           ? child_call(SYS_fcntl, kPassedDescriptor, F_SETFD, 0) != 0
           : child_call(SYS_dup3, setup.passed_fd, kPassedDescriptor, 0) < 0)) {
    child_failed(setup, errno);
  }
  const unsigned first_closed = setup.passed_fd >= 0 ? kPassedDescriptor + 1 : 3;
  close_from(first_closed, setup.report_fd, setup.cwd_fd);
  const KernelDefaultAction default_action;
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    child_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0,
               kKernelSigsetSize);
  }
  if (setup.new_process_group && child_call(SYS_setpgid, 0, 0) != 0) child_failed(setup, errno);
  if (setup.cwd_fd >= 0
          ? child_call(SYS_fchdir, setup.cwd_fd) != 0
          : setup.cwd != nullptr && child_call(SYS_chdir, reinterpret_cast<long>(setup.cwd)) != 0) {
    child_failed(setup, errno);
  }
  if (setup.cwd_fd >= 0 && static_cast<unsigned>(setup.cwd_fd) >= first_closed &&
      setup.cwd_fd != setup.report_fd) {
    child_call(SYS_close, setup.cwd_fd);
  }
  if (setup.limit != nullptr &&
      child_call(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(setup.limit), 0) != 0) {
    child_failed(setup, errno);
  }
  const std::uint64_t none = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetSize);
  for (const char* const* candidate = setup.candidates; *candidate != nullptr; ++candidate) {
    if (setup.searched) {
      struct stat st {};
      if (child_call(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(*candidate),
                     reinterpret_cast<long>(&st), 0) != 0 ||
          !S_ISREG(st.st_mode) ||
          child_call(SYS_faccessat, AT_FDCWD, reinterpret_cast<long>(*candidate), X_OK) != 0) {
        continue;
      }
    }
    ops.execve(*candidate, argv, envp);
    child_failed(setup, errno);
  }
  child_failed(setup, ENOENT);
}

// The child's entry when it is made sharing this process's memory.
TESSARON_CHILD_SIDE int child_entry(void* arg) {
  const ChildStart& start = *static_cast<const ChildStart*>(arg);
  run_child(start.setup, const_cast<char* const*>(start.argv.data()),
            const_cast<char* const*>(start.envp.data()), *start.ops);
}

ChildStack::~ChildStack() {
  if (base_ == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  // What the child's frames marked must not be found by whatever is
  // mapped here next.
  __asan_unpoison_memory_region(base_, kSize);
#endif
  ::munmap(base_, kSize);
}

bool ChildStack::make() {
  void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return false;
  base_ = mapped;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) ::mprotect(base_, static_cast<std::size_t>(page), PROT_NONE);
  return true;
}

}  // namespace tessaron::base
