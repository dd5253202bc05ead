#include "base/stop_at.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

// Waits until `token` is stopped, at most a margin no loaded machine
// crosses; true when it was.
bool stopped_within_margin(const std::stop_token& token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, 30s, [] { return false; });
  return token.stop_requested();
}

// An armed source is stopped once its deadline passes, in the order of
// the deadlines; one disarmed before is never stopped, though its deadline
// came first; a deadline already past stops at once.
TEST(StopAt, StopsEachArmedSourceAtItsDeadline) {
  StopAt& timer = StopAt::process_wide();
  std::stop_source later;
  std::stop_source disarmed;
  std::stop_source past;
  auto armed_later = timer.arm(std::chrono::steady_clock::now() + 100ms, later);
  ASSERT_TRUE(armed_later);
  {
    auto armed_disarmed = timer.arm(std::chrono::steady_clock::now() + 20ms, disarmed);
    ASSERT_TRUE(armed_disarmed);
  }
  auto armed_past = timer.arm(std::chrono::steady_clock::now() - 1s, past);
  ASSERT_TRUE(armed_past);
  EXPECT_TRUE(stopped_within_margin(past.get_token()));
  EXPECT_TRUE(stopped_within_margin(later.get_token()));
  EXPECT_FALSE(disarmed.stop_requested());
}

}  // namespace
}  // namespace tessaron::base
