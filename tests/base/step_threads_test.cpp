#include "base/step_threads.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/bounded_call.h"
#include "base/stuck_steps.h"
#include "support/eventually.h"

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Steps one after another run on one kept thread: none is made per step.
TEST(StepThreads, StepsOneAfterAnotherRunOnOneKeptThread) {
  StepThreads threads([] { return std::size_t{8}; }, 2);
  std::set<pid_t> ran_on;
  for (int i = 0; i < 20; ++i) {
    auto ran = std::make_shared<std::promise<pid_t>>();
    auto got = ran->get_future();
    ASSERT_TRUE(threads.run([ran](std::stop_token) { ran->set_value(this_thread()); }));
    ran_on.insert(got.get());
    // The thread is idle again before the next step.
    ASSERT_TRUE(test::eventually([&] { return threads.counts().idle == 1; }));
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(threads.counts().threads, 1u);
}

// At most `most` threads; a step past them waits in line for the first
// that comes free; no more than `kept` stay idle.
TEST(StepThreads, PastTheirBoundStepsWaitInLine) {
  StepThreads threads([] { return std::size_t{2}; }, 1);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(threads.run([released, ran](std::stop_token) {
      released.wait();
      ++*ran;
    }));
  }
  EXPECT_TRUE(test::eventually([&] { return threads.counts().waiting == 3; }));
  EXPECT_EQ(threads.counts().threads, 2u);
  EXPECT_EQ(ran->load(), 0);
  release->set_value();
  EXPECT_TRUE(test::eventually([&] { return ran->load() == 5; }));
  EXPECT_TRUE(test::eventually([&] { return threads.counts().threads == 1; }));
  EXPECT_EQ(threads.counts().idle, 1u);
}

// A bounded step still in line when its caller's bound comes is answered
// then, and never runs.
TEST(StepThreads, AStepCutWhileInLineNeverRuns) {
  StuckSteps& ledger = StuckSteps::process_wide();
  const StuckLimits old = ledger.limits();
  ledger.set_limits({.steps = 1, .per_place = 1, .bytes = old.bytes});
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto blockers = std::make_shared<std::atomic<int>>(0);
  // Every thread of the process's set busy, and one step more in line.
  int sent = 0;
  for (;;) {
    const StepThreads::Counts counts = StepThreads::process_wide().counts();
    // Made as many as it may (twice the stuck steps allowed), each busy.
    if (counts.waiting > 0 && counts.idle == 0 && counts.threads >= 2) break;
    if (counts.waiting > 0 && counts.idle > 0) {
      // An idle thread told of a step has not taken it yet.
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_TRUE(StepThreads::process_wide().run([released, blockers](std::stop_token) {
      released.wait();
      ++*blockers;
    }));
    ASSERT_LT(++sent, 10000);
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const auto cut = call_bounded<int>(WaitBounds::within(50ms, {}), [ran](std::stop_token) {
    *ran = true;
    return 1;
  });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), StepEnd::TimedOut);
  release->set_value();
  EXPECT_TRUE(test::eventually([&] { return blockers->load() == sent; }));
  EXPECT_TRUE(test::eventually([] { return StepThreads::process_wide().counts().waiting == 0; }));
  EXPECT_FALSE(ran->load());
  ledger.set_limits(old);
}

// A forked child has none of its parent's kept threads: its steps get
// threads of its own instead of waiting in line for ones that are not
// there.
TEST(StepThreads, AForkedChildsStepsRunOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer lets a child forked from a process with threads start none";
#endif
  const auto warm =
      call_bounded<int>(WaitBounds::within(30s, {}), [](std::stop_token) { return 1; });
  ASSERT_TRUE(warm);
  ASSERT_TRUE(test::eventually([] { return StepThreads::process_wide().counts().idle >= 1; }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto ran =
        call_bounded<int>(WaitBounds::within(30s, {}), [](std::stop_token) { return 7; });
    ::_exit(ran && *ran == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessaron::base
