#include "base/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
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
  // The stop's last bound (end_process_within): armed once; its status and
  // the output it looks at, and how far that output had gone at the last
  // look.
  bool bound_armed = false;
  std::chrono::milliseconds bound_grace{0};
  int bound_status = 0;
  std::shared_ptr<const OutputProgress> progress;
  std::uint64_t written_at_last_look = 0;
  std::uint64_t work_at_last_look = 0;
  // Where there is output to look at, the bound looks every tenth of its
  // grace, and counts how long it has been armed and how long nothing has
  // moved: it ends the process a grace after the last progress it saw (at
  // most a tenth more after the progress itself), never earlier than a
  // grace after it was armed.
  std::chrono::milliseconds look_every{0};
  std::chrono::milliseconds armed_for{0};
  std::chrono::milliseconds quiet_for{0};
};

// Never destroyed: the watch thread uses it until the process ends.
Watch& watch() {
  static Watch* const state = new Watch();
  return *state;
}

// Sets the timer of the stop's bound: SIGALRM once `after` has passed.
// Never fails for such a time, needs nothing.
void arm_timer(std::chrono::milliseconds after) {
  const auto ms = std::max<std::int64_t>(after.count(), 1);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// The stop's bound looks: the process ends once it has been armed for its
// grace and either every line is written or nothing progressed (the output
// took no byte, no other work moved) for a grace; otherwise it looks
// again.
void bound_passed() {
  int requested = 0;
  int status = 0;
  {
    Watch& state = watch();
    std::lock_guard lock(state.mu);
    // Not armed: a SIGALRM from outside, which ends the process as its
    // default action would, its children first.
    requested = state.bound_armed ? state.requested : SIGALRM;
    status = state.bound_status;
    if (const auto& progress = state.progress; progress && state.bound_armed) {
      const std::uint64_t written = progress->written.load();
      const std::uint64_t work = progress->work.load();
      const bool drained = progress->drained.load();
      state.armed_for += state.look_every;
      if (!drained && (written != state.written_at_last_look || work != state.work_at_last_look)) {
        state.written_at_last_look = written;
        state.work_at_last_look = work;
        state.quiet_for = std::chrono::milliseconds(0);
      } else {
        state.quiet_for += state.look_every;
      }
      if (state.armed_for < state.bound_grace ||
          (!drained && state.quiet_for < state.bound_grace)) {
        arm_timer(state.look_every);
        return;
      }
      // Lines still unwritten, or lost: never a success.
      if (status == 0 && (!drained || progress->lost.load())) status = 1;
    }
  }
  if (requested != 0) end_process_by(requested);
  // The kill signals only: a child stuck in the kernel is not waited for.
  static_cast<void>(process_children().end_all(std::chrono::milliseconds(0)));
  ::_exit(status);
}

// Arms the bound, once: a later call changes nothing, but gives the output
// to look at where the first had none.
void arm_bound(std::chrono::milliseconds grace, int status,
               std::shared_ptr<const OutputProgress> progress) {
  Watch& state = watch();
  std::lock_guard lock(state.mu);
  if (state.bound_armed) {
    if (!state.progress && progress) {
      // Looked at from the next firing on, which comes at the grace: as
      // armed for the whole grace, whatever it looks at then.
      state.look_every = state.bound_grace;
      state.written_at_last_look = progress->written.load();
      state.work_at_last_look = progress->work.load();
      state.progress = std::move(progress);
    }
    return;
  }
  state.bound_armed = true;
  state.bound_grace = grace;
  state.bound_status = status;
  state.written_at_last_look = progress ? progress->written.load() : 0;
  state.work_at_last_look = progress ? progress->work.load() : 0;
  state.look_every = std::max(grace / 10, std::chrono::milliseconds(1));
  state.progress = std::move(progress);
  arm_timer(state.progress ? state.look_every : grace);
}

void watch_loop() {
  sigset_t set = watched_set();
  sigaddset(&set, SIGALRM);
  while (true) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    if (signal == SIGALRM) {
      bound_passed();
      continue;
    }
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
    // A signal without an orderly stop, or a second one during it, ends
    // the process at once.
    if (!stop) end_process_by(signal);
    stop();
    // The orderly stop ends the process through end_if_signalled(); one
    // still stuck once its grace has passed is ended by the bound (which
    // the stop itself arms too, with the output to look at).
    arm_bound(grace, 128 + signal, {});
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
  sigset_t blocked = set;
  sigaddset(&blocked, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void start_termination_watch() {
  static std::mutex starting;
  std::lock_guard lock(starting);
  if (watch_started.load()) return;
  // Owned by the process: it waits for signals until the process ends
  // (by _exit or by a signal), so nothing joins it.
  pthread_t thread;
  if (::pthread_create(
          &thread, nullptr,
          [](void*) -> void* {
            watch_loop();
            return nullptr;
          },
          nullptr) != 0) {
    // No thread to take them: the signals act as they would have without
    // the watch, the stop's bound (SIGALRM) included.
    sigset_t blocked = watched_set();
    sigaddset(&blocked, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    return;
  }
  ::pthread_detach(thread);
  watch_started.store(true);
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

void end_process_within(std::chrono::milliseconds grace, int status,
                        std::shared_ptr<const OutputProgress> progress) {
  arm_bound(grace, status, std::move(progress));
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
