#include "base/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

// A step that blocks until the test lets it go, as a read on a mount that
// never answers does, and tells whether it saw its stop token asked.
struct Blocked {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<std::promise<bool>> ended = std::make_shared<std::promise<bool>>();

  std::function<int(std::stop_token)> step() const {
    return [released = released, ended = ended](std::stop_token stop) {
      released.wait();
      ended->set_value(stop.stop_requested());
      return 7;
    };
  }
};

TEST(BoundedCall, AnswersWithTheStepsValueOrItsFailure) {
  const WaitBounds bounds = WaitBounds::within(std::chrono::hours(1), {});
  auto value = call_bounded<std::string>(bounds, [](std::stop_token) { return std::string("x"); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "x");
  EXPECT_THROW((void)call_bounded<int>(
                   bounds, [](std::stop_token) -> int { throw std::runtime_error("read failed"); }),
               std::runtime_error);
}

// The caller is answered while the step is still held; the step is asked to
// stop and finishes on its own thread later, its value dropped.
TEST(BoundedCall, TheCallerIsAnsweredWhileTheStepIsHeld) {
  struct Case {
    const char* name;
    bool cancel_before;  // the cancel already asked when the call starts
    bool cancel_during;  // asked while the step is held
    StepEnd expected;
  };
  const Case cases[] = {
      {"deadline passes", false, false, StepEnd::TimedOut},
      {"cancel while held", false, true, StepEnd::Cancelled},
      {"cancelled before the start", true, false, StepEnd::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocked blocked;
    std::stop_source cancel;
    if (c.cancel_before) cancel.request_stop();
    // A deadline of an hour cannot pass during the test: only the cancel
    // ends those rows; the first row's deadline is already over.
    const WaitBounds bounds = c.expected == StepEnd::TimedOut
                                  ? WaitBounds::within(0ns, cancel.get_token())
                                  : WaitBounds::within(std::chrono::hours(1), cancel.get_token());
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto step = [inner = blocked.step(), ran](std::stop_token stop) {
      *ran = true;
      return inner(stop);
    };
    std::jthread canceller;
    if (c.cancel_during) {
      canceller = std::jthread([&cancel, ran] {
        while (!*ran) std::this_thread::sleep_for(1ms);
        cancel.request_stop();
      });
    }
    auto result = call_bounded<int>(bounds, step);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    canceller = {};
    blocked.release->set_value();
    if (c.cancel_before) {
      EXPECT_FALSE(*ran) << "a cancelled call starts nothing";
      continue;
    }
    // The step was started (the deadline row may answer before it runs).
    auto ended = blocked.ended->get_future();
    if (*ran) {
      EXPECT_TRUE(ended.get()) << "the step's token is asked to stop";
    }
  }
}

}  // namespace
}  // namespace tessaron::base
