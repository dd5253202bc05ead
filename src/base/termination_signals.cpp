#include "base/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "base/child_table.h"

namespace tessaron::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the stop waits for a child the kill signal cannot end at once
// (one stuck in the kernel); the kill signal itself is not waited out.
constexpr std::chrono::seconds kChildLimit{2};

// The signals the watch waits for: those of the three that the process
// did not inherit ignored (nohup leaves SIGHUP ignored, a shell's
// background job SIGINT), fixed by block_termination_signals().
sigset_t& watched_set() {
  static sigset_t set = [] {
    sigset_t none;
    sigemptyset(&none);
    return none;
  }();
  return set;
}

struct Watch {
  std::mutex mu;
  std::function<void()> stop;
  std::chrono::milliseconds grace{0};
  // The signal that asked for the orderly stop; 0 while none did.
  int requested = 0;
};

// Never destroyed: the watch thread uses it until the process ends.
Watch& watch() {
  static Watch* const state = new Watch();
  return *state;
}

// The next of the signals within `limit`; 0 when none came.
int next_signal_within(const sigset_t& set, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return 0;
    timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                     static_cast<long>(left.count() % 1'000'000'000)};
    const int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) return signal;
    if (errno != EINTR) return 0;  // EAGAIN: the limit passed
  }
}

void watch_loop() {
  const sigset_t set = watched_set();
  while (true) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    std::function<void()> stop;
    std::chrono::milliseconds grace{0};
    {
      Watch& state = watch();
      std::lock_guard lock(state.mu);
      if (signal == SIGTERM && state.stop && state.requested == 0) {
        state.requested = signal;
        stop = state.stop;
        grace = state.grace;
      }
    }
    if (!stop) end_process_by(signal);
    stop();
    // The orderly stop ends the process through end_if_signalled(); one
    // that takes longer than its grace, or a second signal, does not wait.
    const int next = next_signal_within(set, grace);
    end_process_by(next != 0 ? next : signal);
  }
}

// Set once the watch thread runs.
std::atomic<bool> watch_started{false};

}  // namespace

void block_termination_signals() {
  sigset_t& set = watched_set();
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction inherited {};
    if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_termination_watch() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Owned by the process: it waits for signals until the process ends
    // (by _exit or by a signal), so nothing joins it.
    static std::thread* const thread = new std::thread(watch_loop);
    static_cast<void>(thread);
    watch_started.store(true);
  });
}

void set_orderly_stop(std::function<void()> stop, std::chrono::milliseconds grace) {
  Watch& state = watch();
  std::lock_guard lock(state.mu);
  state.stop = std::move(stop);
  state.grace = grace;
}

void end_if_signalled() {
  // Without the watch no signal was taken: nothing to look at.
  if (!watch_started.load()) return;
  int requested = 0;
  {
    Watch& state = watch();
    std::lock_guard lock(state.mu);
    requested = state.requested;
  }
  if (requested != 0) end_process_by(requested);
}

void end_process_within(std::chrono::milliseconds grace, int status) {
  static std::once_flag armed;
  std::call_once(armed, [grace, status] {
    // Detached: it ends the process, or the process ends before it fires.
    std::thread([grace, status] {
      std::this_thread::sleep_for(grace);
      int requested = 0;
      {
        Watch& state = watch();
        std::lock_guard lock(state.mu);
        requested = state.requested;
      }
      if (requested != 0) end_process_by(requested);
      // The kill signals only: a child stuck in the kernel is not waited for.
      static_cast<void>(process_children().end_all(std::chrono::milliseconds(0)));
      ::_exit(status);
    }).detach();
  });
}

void end_process_by(int signal) {
  static_cast<void>(process_children().end_all(kChildLimit));
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Directed at this thread, which alone has it unblocked: the default
  // action ends the process with the signal's status.
  ::raise(signal);
  ::_exit(128 + signal);  // only if the signal did not end the process
}

}  // namespace tessaron::base
