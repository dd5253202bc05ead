#include "base/background_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/eventually.h"

namespace tessaron::base {
namespace background_threads_test {

using namespace std::chrono_literals;

// Liveness guard only: a task that has returned is joinable at once.
constexpr auto kHang = test::kLivenessGuard;
using test::eventually;

TEST(BackgroundThreads, FinishedThreadsAreJoinedRunningOnesLeftAlone) {
  std::latch release(1);
  BackgroundThreads threads;
  threads.start([] {});
  threads.start([&release] { release.wait(); });
  EXPECT_TRUE(eventually([&] {
    threads.join_finished();
    return threads.unjoined() == 1;
  }));
  auto joining = std::async(std::launch::async, [&] { threads.join_finished(); });
  EXPECT_EQ(joining.wait_for(kHang), std::future_status::ready)
      << "join_finished waited for a running task";
  EXPECT_EQ(threads.unjoined(), 1u);
  release.count_down();
  joining.wait();
  EXPECT_TRUE(eventually([&] {
    threads.join_finished();
    return threads.unjoined() == 0;
  }));
}

TEST(BackgroundThreads, EverySetIsJoinedEverywhere) {
  BackgroundThreads first;
  BackgroundThreads second;
  first.start([] {});
  second.start([] {});
  second.start([] {});
  EXPECT_TRUE(eventually([&] {
    BackgroundThreads::join_finished_everywhere();
    return first.unjoined() + second.unjoined() == 0;
  }));
}

TEST(BackgroundThreads, TheSetWaitsForItsRunningTasksWhenItGoes) {
  std::atomic<bool> finished{false};
  {
    BackgroundThreads threads;
    threads.start([&finished] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

// The exit road: a task that would otherwise wait forever returns once it
// is asked to stop, close() returns only after it has, a task that does not
// watch its token is waited for, and nothing starts afterwards.
TEST(BackgroundThreads, CloseStopsTheTasksWaitsForThemAndStartsNoMore) {
  std::latch started(1);
  std::atomic<bool> stopped{false};
  std::atomic<bool> unwatched_finished{false};
  std::latch unwatched_release(1);
  BackgroundThreads threads;
  EXPECT_TRUE(threads.start([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    started.count_down();
    never.wait(lock, stop, [] { return false; });
    stopped = true;
  }));
  EXPECT_TRUE(threads.start([&] {
    unwatched_release.wait();
    unwatched_finished = true;
  }));
  started.wait();
  auto closing = std::async(std::launch::async, [&] { threads.close(); });
  unwatched_release.count_down();
  ASSERT_EQ(closing.wait_for(kHang), std::future_status::ready) << "close did not stop the task";
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(unwatched_finished);
  EXPECT_EQ(threads.unjoined(), 0u);

  std::atomic<bool> ran{false};
  EXPECT_FALSE(threads.start([&ran] { ran = true; }));
  EXPECT_FALSE(threads.start([&ran](std::stop_token) { ran = true; }));
  EXPECT_EQ(threads.unjoined(), 0u);
  threads.close();
  EXPECT_FALSE(ran);
}

// A task that returns, saying `line` on standard error, once it is asked
// to stop.
std::function<void(std::stop_token)> says_when_stopped(const char* line) {
  return [line](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait(lock, stop, [] { return false; });
    (void)!::write(2, line, std::strlen(line));
  };
}

// A process that returns from main (std::exit, in a child of its own)
// runs what was added to its end, then asks the tasks of every set to
// stop and waits for them, the process-wide set's and another's alike,
// before its static objects go.
TEST(BackgroundThreadsDeathTest, TheProcessEndStopsAndWaitsForEveryTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BackgroundThreads::at_process_end(+[] { (void)!::write(2, "ender ran\n", 10); });
        // Never destroyed: only the process's end may end its task.
        auto* own = new BackgroundThreads;
        own->start(says_when_stopped("own set's task stopped\n"));
        BackgroundThreads::process_wide().start(says_when_stopped("process-wide task stopped\n"));
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      testing::AllOf(testing::HasSubstr("ender ran\n"),
                     testing::HasSubstr("own set's task stopped\n"),
                     testing::HasSubstr("process-wide task stopped\n"),
                     testing::Not(testing::HasSubstr("Sanitizer"))));
}

}  // namespace background_threads_test
}  // namespace tessaron::base
