// The stop's last bound: it ends a process that is stuck, never one whose
// output is still being taken, and an end with lines unwritten is never a
// success. Each case runs in a forked child, which takes the signals and
// the bound as a server's process does.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/termination_signals.h"

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Ended {
  int status = -1;  // the exit status; -1 where the child did not exit
  std::chrono::milliseconds after{0};
};

// Runs `stuck` in a forked child whose bound is armed with `status` and the
// output `progress` feeds; what the process ended with, and when.
Ended with_bound(std::chrono::milliseconds grace, int status,
                 void (*feed)(OutputProgress& progress)) {
  const auto begun = SteadyClock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(0);
    block_termination_signals();
    start_termination_watch();
    auto progress = std::make_shared<OutputProgress>();
    end_process_within(grace, status, progress);
    feed(*progress);
    // Stuck, as a thread in the kernel would be: only the bound ends it.
    for (;;) ::pause();
  }
  Ended ended;
  int raw = 0;
  if (pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) {
    ended.status = WEXITSTATUS(raw);
  }
  ended.after = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begun);
  return ended;
}

TEST(StopBound, EndsAStuckProcessNotOneWhoseOutputIsStillTaken) {
  struct Case {
    const char* name;
    int status;
    void (*feed)(OutputProgress& progress);
    int expected;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"nothing left to write", 0, [](OutputProgress& p) { p.drained = true; }, 0, 500ms},
      {"a failing stop keeps its status", 3, [](OutputProgress& p) { p.drained = true; }, 3, 500ms},
      {"lines queued, the output stuck", 0, [](OutputProgress&) {}, 1, 500ms},
      {"lines lost", 0,
       [](OutputProgress& p) {
         p.lost = true;
         p.drained = true;
       },
       1, 500ms},
      // Taken a little at a time for two bounds' worth, then drained.
      {"read slowly, then drained", 0,
       [](OutputProgress& p) {
         for (int i = 0; i < 40; ++i) {
           p.written += 100;
           std::this_thread::sleep_for(25ms);
         }
         p.drained = true;
       },
       0, 1000ms},
      // Taken for a while, then no more with lines still queued.
      {"read slowly, then stuck", 0,
       [](OutputProgress& p) {
         for (int i = 0; i < 40; ++i) {
           p.written += 100;
           std::this_thread::sleep_for(25ms);
         }
       },
       1, 1000ms},
      // No byte taken, but a request still computing its answer, then sent.
      {"other work progressing, then drained", 0,
       [](OutputProgress& p) {
         for (int i = 0; i < 40; ++i) {
           p.work += 1;
           std::this_thread::sleep_for(25ms);
         }
         p.drained = true;
       },
       0, 1000ms},
      {"other work progressing, then stuck", 0,
       [](OutputProgress& p) {
         for (int i = 0; i < 40; ++i) {
           p.work += 1;
           std::this_thread::sleep_for(25ms);
         }
       },
       1, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = with_bound(500ms, c.status, c.feed);
    EXPECT_EQ(ended.status, c.expected);
    EXPECT_GE(ended.after, c.at_least);
    EXPECT_LT(ended.after, 60s);
  }
}

}  // namespace
}  // namespace tessaron::base
