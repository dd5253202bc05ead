#include "base/start_forms.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stop_token>

namespace tessaron::base {

namespace {

int* futex_word(std::atomic<int>& word) { return reinterpret_cast<int*>(&word); }

// The start's stop: wakes the wait for the child to leave.
struct WakeOnLeave {
  std::atomic<int>* word;
  void operator()() const noexcept {
    int expected = kInMemory;
    word->compare_exchange_strong(expected, kStopAsked);
    ::syscall(SYS_futex, futex_word(*word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
};

}  // namespace

bool start_can_share_memory() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  // valgrind's tools run the program on a machine of their own, on which a
  // child sharing this memory can only be a thread: valgrind 3.19 refuses
  // such a clone ("Unsupported clone() flags") and ends the whole process.
  // It is known by the preload it puts in the program's environment.
  static const bool under_valgrind = [] {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
  }();
  return !under_valgrind;
#endif
}

namespace {

MadeChild clone_with(ChildStart& state, int flags) {
  MadeChild made;
  // -1 until the kernel writes the descriptor there: one before 5.2 takes
  // no CLONE_PIDFD and writes nothing.
  made.pidfd = -1;
  made.pid = state.ops->clone(&child_entry, state.stack.top(), flags, &state, &made.pidfd,
                              futex_word(state.in_memory));
  if (made.pid < 0) made.error = errno;
  return made;
}

}  // namespace

MadeChild clone_in_memory(ChildStart& state) {
  constexpr int kFlags = CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD;
  MadeChild made = clone_with(state, kFlags | CLONE_PIDFD);
  // A filter that refuses the descriptor, not the child (EINVAL as a kernel
  // that knows no such flag, ENOSYS, EPERM): made without it, its end then
  // watched another way.
  if (made.pid < 0 && (made.error == EINVAL || made.error == ENOSYS || made.error == EPERM)) {
    made = clone_with(state, kFlags);
  }
  return made;
}

int wait_to_leave(ChildStart& state, const StartBounds& start) {
  const WaitBounds& bounds = start.bounds;
  std::optional<std::stop_callback<WakeOnLeave>> on_stop;
  if (bounds.stop().stop_possible()) on_stop.emplace(bounds.stop(), WakeOnLeave{&state.in_memory});
  for (;;) {
    const int seen = state.in_memory.load(std::memory_order_acquire);
    if (seen == kLeft) return 0;
    if (start.ended()) return start.cut();
    // An absolute time on CLOCK_MONOTONIC, the steady clock's; a day at
    // most per wait, so that no far deadline overflows it.
    const auto until =
        std::min(bounds.deadline(), std::chrono::steady_clock::now() + std::chrono::hours(24));
    const auto since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(since / 1'000'000'000),
                      static_cast<long>(since % 1'000'000'000)};
    ::syscall(SYS_futex, futex_word(state.in_memory), FUTEX_WAIT_BITSET, seen, &at, nullptr,
              FUTEX_BITSET_MATCH_ANY);
  }
}

Result<pid_t, int> fork_child(const ChildSetup& setup, char* const argv[], char* const envp[],
                              ChildOps& ops) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t started = ::fork();
  if (started == 0) run_child(setup, argv, envp, ops);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started < 0) return Err(error);
  return started;
}

}  // namespace tessaron::base
