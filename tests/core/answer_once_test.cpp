#include "core/answer_once.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::core {
namespace answer_once_test {

// What a request's one answer sent, and on which thread.
struct Sent {
  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<std::thread::id> threads;

  std::function<void(base::Response)> sink() {
    return [this](base::Response response) {
      std::lock_guard lock(mu);
      answers.push_back(response.result ? response.result->get<std::string>() : "error");
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return answers;
  }
};

base::Response said(const std::string& text) { return base::Response::ok("1", text); }

// The cancel answers the request at the moment it comes, before, while or
// after the step runs; the request is answered once whichever comes first.
TEST(AnswerOnce, TheRequestIsAnsweredOnceByWhicheverComesFirst) {
  enum class When { BeforeTheStep, WhileTheStepIsHeld, AfterTheStep };
  struct Case {
    const char* name;
    When cancel;
    bool step_runs;
    std::optional<int> result;
    std::vector<std::string> answers;  // after the handler's own answer
  };
  const Case cases[] = {
      {"cancelled before the step", When::BeforeTheStep, false, std::nullopt, {"cancelled"}},
      {"cancelled while the step is held",
       When::WhileTheStepIsHeld,
       true,
       std::nullopt,
       {"cancelled"}},
      {"cancelled once the step ended", When::AfterTheStep, true, 7, {"handler's"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    AnswerOnce answer(sent.sink());
    std::stop_source cancel;
    std::latch entered(1);
    std::latch released(1);
    bool ran = false;
    if (c.cancel == When::BeforeTheStep) cancel.request_stop();
    std::optional<int> result;
    std::jthread handler([&] {
      result = answer.run_answering_cancel<int>(
          cancel.get_token(), [] { return said("cancelled"); },
          [&] {
            ran = true;
            entered.count_down();
            released.wait();
            return 7;
          });
      if (c.cancel == When::AfterTheStep) cancel.request_stop();
      // The handler's own answer, given after its step.
      answer.answer(said("handler's"));
    });
    if (c.cancel == When::WhileTheStepIsHeld) {
      entered.wait();
      cancel.request_stop();
      // Answered by the time the stop returns, from this thread, while the
      // step is still held.
      EXPECT_EQ(sent.taken(), std::vector<std::string>{"cancelled"});
      EXPECT_EQ(sent.threads.front(), std::this_thread::get_id());
    }
    released.count_down();
    handler.join();
    EXPECT_EQ(ran, c.step_runs);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sent.taken(), c.answers);
    EXPECT_TRUE(answer.answered());
  }
}

// A send that throws leaves the request unanswered: the next answer is
// sent, and the exception reaches whoever answered.
TEST(AnswerOnce, ASendThatFailsLeavesTheRequestToTheNextAnswer) {
  Sent sent;
  bool fail = true;
  AnswerOnce answer([&](base::Response response) {
    if (fail) throw std::bad_alloc();
    sent.sink()(std::move(response));
  });
  std::stop_source cancel;
  // The cancel's answer could not be sent: the step's result stands.
  const std::optional<int> result = answer.run_answering_cancel<int>(
      cancel.get_token(), [] { return said("cancelled"); },
      [&] {
        cancel.request_stop();
        return 7;
      });
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(answer.answered());
  EXPECT_THROW(answer.answer(said("first")), std::bad_alloc);
  fail = false;
  EXPECT_TRUE(answer.answer(said("second")));
  EXPECT_FALSE(answer.answer(said("third")));
  EXPECT_EQ(sent.taken(), std::vector<std::string>{"second"});
}

}  // namespace answer_once_test
}  // namespace tessaron::core
