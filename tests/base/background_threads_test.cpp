#include "base/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>

namespace tessaron::base {
namespace background_threads_test {

using namespace std::chrono_literals;

// Liveness guard only: a task that has returned is joinable at once.
constexpr auto kHang = 10s;

// Calls `check` until it holds; false when it still does not after kHang.
bool eventually(const std::function<bool()>& check) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (!check()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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

}  // namespace background_threads_test
}  // namespace tessaron::base
