// What a start costs of the process's limits: processes, threads and
// descriptors. Each case runs in a forked child, which alone takes the
// limit it sets and holds only what the case gives it.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/descriptor_budget.h"
#include "base/spawn.h"
#include "base/start_bounds.h"
#include "base/stuck_steps.h"
#include "support/descriptor_limit.h"
#include "support/landlock_filter.h"

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

// The entries of a folder of /proc/self, one descriptor of its own counted
// alike each time.
int entries_of(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// A child held before its exec for good; what this process holds is
// counted at the first kill its start sends, while the start is still held.
class CountedAtTheCut : public ChildOps {
 public:
  int execve(const char*, char* const[], char* const[]) override {
    for (;;) ::pause();  // only a call that never returns: the child may share our errno
  }
  int kill(pid_t pid, int sig) override {
    if (threads.load() < 0) {
      threads.store(entries_of("/proc/self/task"));
      descriptors.store(entries_of("/proc/self/fd"));
    }
    return ChildOps::kill(pid, sig);
  }
  std::atomic<int> threads{-1};
  std::atomic<int> descriptors{-1};
};

// While a start waits for its child's exec, the process holds no thread
// more than before it, and of descriptors only the parent's ends of the
// child's output pipes and the one that watches its end.
TEST(SpawnLimits, AStartHoldsNoThreadAndOnlyTheDescriptorsOfItsStreams) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer every child is forked and reports through a pipe";
#endif
  const int outcome =
      test::in_child_with_soft_limit(256, test::InheritedDescriptors::kStandardOnly, [] {
        static CountedAtTheCut* const ops = new CountedAtTheCut;
        // Whatever a first start makes for good is made before counting.
        if (!run_and_collect({.program = "/bin/true"}, ChildWait::within(10s, {}))) return 10;
        const int threads = entries_of("/proc/self/task");
        const int descriptors = entries_of("/proc/self/fd");
        SpawnOptions options{.program = "/bin/true"};
        options.ops = ops;
        auto started = Child::spawn(options, WaitBounds::within(200ms, {}));
        if (started.ok() || started.error().code != ETIMEDOUT) return 11;
        if (ops->threads.load() != threads) return 12;
        // Standard output and error read ends, and the child's pidfd.
        if (ops->descriptors.load() != descriptors + 3) return 13;
        return 0;
      });
  EXPECT_EQ(outcome, 0);
}

// A child held before its exec for good; the stuck steps of the process's
// ledger are counted at the first kill its cut start sends.
class CountedInTheLedger : public ChildOps {
 public:
  int execve(const char*, char* const[], char* const[]) override {
    for (;;) ::pause();  // only a call that never returns: the child may share our errno
  }
  int kill(pid_t pid, int sig) override {
    if (stuck.load() < 0) stuck.store(static_cast<int>(StuckSteps::process_wide().held().steps));
    return ChildOps::kill(pid, sig);
  }
  std::atomic<int> stuck{-1};
};

// A start cut by its bounds before its child's exec is a stuck step of the
// ledger (it holds the child's pidfd, and its memory) until the child is
// reaped; then it is not.
TEST(SpawnLimits, AStartCutBeforeItsExecIsStuckUntilReaped) {
  const std::size_t before = StuckSteps::process_wide().held().steps;
  CountedInTheLedger ops;
  SpawnOptions options{.program = "/bin/true"};
  options.ops = &ops;
  auto started = Child::spawn(options, WaitBounds::within(100ms, {}));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, ETIMEDOUT);
  EXPECT_EQ(ops.stuck.load(), static_cast<int>(before) + 1);
  EXPECT_EQ(StuckSteps::process_wide().held().steps, before);
}

// Holds every free descriptor but `left`.
bool leave_free(int left) {
  std::vector<int> held;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  if (errno != EMFILE || static_cast<int>(held.size()) < left) return false;
  for (int i = 0; i < left; ++i) {
    ::close(held.back());
    held.pop_back();
  }
  return true;
}

// A start needs its streams' descriptors and one to watch its child's end
// (/dev/null as input, two pipes, the pidfd). One short of them, it gives
// back what it opened and waits for room within its own bounds: it runs
// once a descriptor is given back meanwhile, and answers naming the
// shortage (EMFILE) at its bounds where none is; it makes no child that
// it does not run.
TEST(SpawnLimits, AStartShortOfDescriptorsWaitsForRoomWithinItsBounds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer every child is forked and reports through a pipe";
#endif
  struct Case {
    const char* name;
    int free;
    bool given_back_at_a_wait;  // a descriptor is closed at the first wait
    std::chrono::milliseconds bounds;
    int expected;  // the errno of the start, 0 when it runs
    bool waits;    // whether it waited for room
  };
  const Case cases[] = {
      {"just enough", 6, false, 10s, 0, false},
      {"one short, one given back meanwhile", 5, true, 10s, 0, true},
      {"one short until its bounds", 5, false, 300ms, EMFILE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int outcome =
        test::in_child_with_soft_limit(64, test::InheritedDescriptors::kStandardOnly, [&c] {
          ChildTable table;
          // A start first with descriptors to spare: what the sanitizers
          // check of the types a start uses is then known, not looked at
          // again with none free.
          if (!run_and_collect({.program = "/bin/true", .children = &table},
                               ChildWait::within(10s, {}))) {
            return 24;
          }
          if (!leave_free(c.free + 1)) return 20;
          int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (spare < 0) return 25;
          std::atomic<int> waits{0};
          DescriptorBudget::process().set_wait_for_room([&](std::size_t) {
            ++waits;
            if (c.given_back_at_a_wait && spare >= 0) {
              ::close(spare);
              spare = -1;
            } else {
              std::this_thread::sleep_for(10ms);
            }
          });
          SpawnOptions options{.program = "/bin/true", .children = &table};
          const auto begun = std::chrono::steady_clock::now();
          auto started = Child::spawn(options, WaitBounds::within(c.bounds, {}));
          const auto took = std::chrono::steady_clock::now() - begun;
          DescriptorBudget::process().set_wait_for_room(nullptr);
          const int error = started.ok() ? 0 : started.error().code;
          if (error != c.expected) return 30 + error % 50;
          if ((waits.load() > 0) != c.waits) return 26;
          if (!started.ok()) {
            if (took < c.bounds) return 21;
            // No child: nothing in the table, its stop waits for nothing.
            if (table.size() != 0 || table.end_all(10s) != 0) return 22;
            return 0;
          }
          auto status = started->wait(ChildWait::within(10s, {}));
          return status && status->success() ? 0 : 23;
        });
    EXPECT_EQ(outcome, 0);
  }
}

// Leaves this process no process slot (RLIMIT_NPROC's soft limit set to
// 0, `before` the limit it had): 0; 99 where this user is not held to the
// limit (a privileged user); 41 where it could not be set.
int hold_to_no_process_slot(const struct rlimit& before) {
  struct rlimit none = before;
  none.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 41;
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(0);
  if (probe < 0) return 0;
  ::waitpid(probe, nullptr, 0);
  return 99;
}

// With no process slot free a start is tried again only when a child of
// its table is reaped and gives a slot back, within its bounds: refused at
// once where none of its children runs, at its bounds where one runs on,
// and started where one is reaped meanwhile (the limit raised first, as
// the slot it gives back would be).
TEST(SpawnLimits, AStartWithoutAProcessSlotTriesAgainWhenAChildOfItsTableGoes) {
  const int outcome = test::in_child_with_soft_limit(256, test::InheritedDescriptors::kKept, [] {
    struct rlimit before {};
    if (::getrlimit(RLIMIT_NPROC, &before) != 0) return 40;
    ChildTable table;
    SpawnOptions runs_on{.program = "/bin/sleep", .args = {"30"}, .children = &table};
    // Made before the limit: a thread is a process slot too, and so is the
    // child that gives its slot back.
    auto running = Child::spawn(runs_on, WaitBounds::within(30s, {}));
    if (!running.ok()) return 46;
    std::atomic<bool> give_back{false};
    std::thread ender([&] {
      while (!give_back.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      ::setrlimit(RLIMIT_NPROC, &before);
      (void)running->end();
    });
    const auto finish = [&](int code) {
      give_back.store(true);
      ender.join();
      return code;
    };
    if (const int held = hold_to_no_process_slot(before); held != 0) return finish(held);
    SpawnOptions options{.program = "/bin/true", .children = &table};
    // A child of its table runs on past the start's bounds.
    const auto begun = std::chrono::steady_clock::now();
    auto refused = Child::spawn(options, WaitBounds::within(300ms, {}));
    const auto took = std::chrono::steady_clock::now() - begun;
    if (refused.ok() || refused.error().code != EAGAIN) return finish(42);
    if (took < 250ms) return finish(43);
    // Another table, none of whose children runs: nothing of it can give
    // a slot back.
    ChildTable empty;
    SpawnOptions alone{.program = "/bin/true", .children = &empty};
    const auto asked = std::chrono::steady_clock::now();
    auto at_once = Child::spawn(alone, WaitBounds::within(30s, {}));
    if (at_once.ok() || at_once.error().code != EAGAIN) return finish(47);
    // Not tried again: a try again waits up to kBusyRetry for a slot.
    if (std::chrono::steady_clock::now() - asked >= kBusyRetry) return finish(48);
    // The child of its table is reaped while it waits.
    give_back.store(true);
    auto started = Child::spawn(options, WaitBounds::within(30s, {}));
    ender.join();
    if (!started.ok()) return 44;
    auto status = started->wait(ChildWait::within(10s, {}));
    return status && status->success() ? 0 : 45;
  });
  if (outcome == 99) GTEST_SKIP() << "this user is not held to a limit on processes";
  EXPECT_EQ(outcome, 0);
}

// With no process slot free, no thread can be had for a PATH search: it
// runs on the caller's thread and finds the program, as a start that needs
// no thread of its own does.
TEST(SpawnLimits, APathSearchWithoutAThreadRunsOnTheCallersThread) {
  const int outcome = test::in_child_with_soft_limit(256, test::InheritedDescriptors::kKept, [] {
    struct rlimit before {};
    if (::getrlimit(RLIMIT_NPROC, &before) != 0) return 40;
    if (const int held = hold_to_no_process_slot(before); held != 0) return held;
    auto found = find_executable("sh", "/nowhere:/bin:/usr/bin", WaitBounds::within(30s, {}));
    if (!found) return 42;
    return *found && (**found == "/bin/sh" || **found == "/usr/bin/sh") ? 0 : 43;
  });
  if (outcome == 99) GTEST_SKIP() << "this user is not held to a limit on processes";
  EXPECT_EQ(outcome, 0);
}

// Where the kernel or a filter refuses a child made sharing this
// process's memory with its pidfd (an older kernel's EINVAL or ENOSYS, a
// container's EPERM), the start makes the child without it: the program
// runs, its output is read and its end is known, as any start's.
TEST(SpawnLimits, AStartWhoseCloneWithADescriptorIsRefusedStillRuns) {
  for (const int refused : {EPERM, EINVAL, ENOSYS}) {
    SCOPED_TRACE(refused);
    const int outcome =
        test::in_child_with_soft_limit(256, test::InheritedDescriptors::kKept, [refused] {
          if (test::refuse_clone_with_pidfd(refused)) return 98;
          ChildTable table;
          SpawnOptions options{
              .program = "/bin/sh", .args = {"-c", "echo started; exit 7"}, .children = &table};
          auto ran = run_and_collect(options, ChildWait::within(30s, {}));
          if (!ran.ok()) return 41;
          if (ran->out != "started\n") return 42;
          return ran->status.code() == 7 ? 0 : 43;
        });
    if (outcome == 98) GTEST_SKIP() << "a seccomp filter cannot be installed here";
    EXPECT_EQ(outcome, 0);
  }
}

// Under a filter that answers as a kernel before 5.2 (no pidfd_open, a
// clone asked for a pidfd refused, no clone3 nor close_range), a start
// runs, answers, and ends at its time-out with its group.
TEST(SpawnLimits, AStartWithoutProcessDescriptorsRunsAndEndsAtItsBounds) {
  const int outcome = test::in_child_with_soft_limit(256, test::InheritedDescriptors::kKept, [] {
    if (test::answer_without_process_descriptors()) return 98;
    ChildTable table;
    SpawnOptions options{.program = "/bin/sh",
                         .args = {"-c", "echo started; exit 7"},
                         .new_process_group = true,
                         .children = &table};
    auto ran = run_and_collect(options, ChildWait::within(30s, {}));
    if (!ran.ok()) return 41;
    if (ran->out != "started\n") return 42;
    if (ran->status.code() != 7) return 43;
    options.args = {"-c", "sleep 600 & sleep 600"};
    auto timed = run_and_collect(options, ChildWait::within(200ms, {}));
    if (!timed.ok() || !timed->timed_out || timed->unreaped) return 44;
    return table.size() == 0 ? 0 : 45;
  });
  if (outcome == 98) GTEST_SKIP() << "a seccomp filter cannot be installed here";
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace tessaron::base
