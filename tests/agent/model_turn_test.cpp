/*
 * Drives stream_llm_response against a scripted provider and a fake clock and sleeper, and checks
 * the four things a call leaves behind: its result, the requests made, the events passed on and
 * one diagnostic line for each failed attempt. A test scripts one entry per expected attempt,
 * makes the call through CallFixture, then reads the records kept by the harness. Together the
 * tests fix the retry rule: a transient failure is tried up to four times, but not once an event
 * has arrived, since the sink has already seen it.
 */
#include "agent/model_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.h"

namespace tessaron::agent {
namespace model_turn_test {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One model call against the scripted provider of a harness.
struct CallFixture {
  // Members are initialised in the order written, and provider, sink and env are built from h, so
  // the harness has to stay first.
  Harness h;
  FakeProvider provider{h.provider};
  EventSink sink{h.recorder.callback()};
  std::vector<json> schemas;
  RunEnvironment env = h.environment.env();

  base::Result<ai::AssistantMessage, ModelCallFailure> call() {
    // The call is put together here and not in the constructor, so a test can fill schemas
    // beforehand. Its token belongs to the harness's stop source, which makes
    // h.cancel.request_stop() cancel the whole call and not one attempt.
    const ModelCall call{provider, "m", schemas, h.cancel.get_token(), sink, std::nullopt, env};
    return stream_llm_response(call, "prompt", {user_text("hi")});
  }
};

// Builds the diagnostic line expected for a failed attempt. The mode and the limit of 4 attempts
// are fixed text, so changing the attempt limit means changing it here as well as in the loops
// that script four failures.
std::string line(int attempt, std::uint64_t backoff, const char* reason, bool started,
                 std::uint64_t progress, const char* outcome) {
  return "[tessaron-ai:llm-retry] mode=anthropic attempt=" + std::to_string(attempt) +
         " max_attempts=4 backoff_ms=" + std::to_string(backoff) + " reason=" + reason +
         " semantic_started=" + (started ? "true" : "false") +
         " last_progress_ms=" + std::to_string(progress) + " outcome=" + outcome;
}

// Whole milliseconds, with fractions cut off by duration_cast. Tests with an unpredictable
// back-off pass these values to line(), so the rounding has to agree with the one used for
// backoff_ms.
std::vector<std::uint64_t> sleeps_ms(TestEnvironment& environment) {
  std::vector<std::uint64_t> out;
  for (auto d : environment.sleeper().sleeps()) {
    out.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  return out;
}

TEST(StreamLlmResponse, DeltasWithoutDoneFailAfterOneAttempt) {
  CallFixture f;
  // Deltas without a Done give the same error text as an empty stream, but the deltas set
  // semantic_started to true and that rules out a retry.
  f.h.script({{ai::TextDelta{"a"}, ai::ThinkingDelta{"b"}}});
  auto result = f.call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Stream error: No response received from LLM");
  EXPECT_EQ(f.h.requests().size(), 1u);
  EXPECT_THAT(f.h.recorder.lines(), ElementsAre("TextDelta a", "ThinkingDelta b"));
  EXPECT_THAT(f.h.environment.diagnostics(),
              ElementsAre(line(1, 0, "retryable-error", true, 0, "failed")));
}

TEST(StreamLlmResponse, RetryableFailureBeforeAnyEventIsRetried) {
  CallFixture f;
  f.h.script(fail(ai::LlmError::request_failed("HTTP 503: busy")));
  f.h.script(answer(text_reply("fine")));
  auto result = f.call();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, text_reply("fine"));
  EXPECT_EQ(f.h.requests().size(), 2u);
  const auto sleeps = sleeps_ms(f.h.environment);
  ASSERT_EQ(sleeps.size(), 1u);
  // Without a server hint the first wait is not one fixed number: it lies from 500 up to, but not
  // including, 625 ms. The expected line below therefore takes the recorded sleep in place of a
  // constant.
  EXPECT_GE(sleeps[0], 500u);
  EXPECT_LT(sleeps[0], 625u);
  // Two requests leave one line: the successful second attempt writes none.
  EXPECT_THAT(f.h.environment.diagnostics(),
              ElementsAre(line(1, sleeps[0], "retryable-error", false, 0, "retrying")));
  // Each attempt had a token of its own.
  EXPECT_TRUE(f.h.requests()[0].cancel_token.has_value());
  // Failing is not cancelling: the token of a failed attempt stays unstopped, unlike those of the
  // timed-out attempts further down.
  EXPECT_FALSE(f.h.requests()[0].cancel_token->stop_requested());
}

// A stream that ends at once, before any event, is transient: retried like
// any retryable failure, and its text is the failure only after 4 attempts.
TEST(StreamLlmResponse, StreamEndingAtOnceIsRetried) {
  CallFixture f;
  f.h.script(ScriptedAttempt{});
  f.h.script(answer(text_reply("fine")));
  auto result = f.call();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, text_reply("fine"));
  const auto sleeps = sleeps_ms(f.h.environment);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_THAT(f.h.environment.diagnostics(),
              ElementsAre(line(1, sleeps[0], "retryable-error", false, 0, "retrying")));

  CallFixture empty;
  for (int i = 0; i < 4; ++i) empty.h.script(ScriptedAttempt{});
  auto failed = empty.call();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Stream error: No response received from LLM");
  EXPECT_EQ(empty.h.requests().size(), 4u);
  // No wait follows the fourth attempt, so its back-off is 0 and its outcome is failed.
  EXPECT_EQ(empty.h.environment.diagnostics().back(),
            line(4, 0, "retryable-error", false, 0, "failed"));
}

// last_progress_ms counts from the latest event, however many came before.
TEST(StreamLlmResponse, LastProgressIsTheTimeOfTheLatestEvent) {
  CallFixture f;
  // Time passes while the second and third deltas are on their way.
  f.h.recorder.on_event = [&f](const AgentEvent& event) {
    const auto* delta = std::get_if<AgentEvent::TextDelta>(&event.value);
    if (delta != nullptr && delta->text != "a")
      f.h.environment.clock().advance(std::chrono::seconds(2));
  };
  f.h.script({{ai::TextDelta{"a"}, ai::TextDelta{"b"}, ai::TextDelta{"c"},
               ai::Error{ai::LlmError::request_failed("HTTP 400: bad")}}});
  auto result = f.call();
  ASSERT_FALSE(result);
  // The reason field says retryable-error even for this HTTP 400 after three deltas; it is the
  // outcome field that tells whether another attempt follows.
  EXPECT_THAT(f.h.environment.diagnostics(),
              ElementsAre(line(1, 0, "retryable-error", true, 0, "failed")));
}

TEST(StreamLlmResponse, FourRetryableFailuresGiveThreeRetriesAndTheLastError) {
  CallFixture f;
  for (int i = 1; i <= 4; ++i) {
    // The hint differs per attempt so that each wait can be traced to its failure: 10, 20 and 30
    // ms follow the first three, while the 40 of the fourth shows up in the returned error and is
    // not slept.
    f.h.script(fail(ai::LlmError::rate_limited("HTTP 429 retry-after-ms=" + std::to_string(i * 10) +
                                               ": slow down")));
  }
  auto result = f.call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Rate limited: HTTP 429 retry-after-ms=40: slow down");
  EXPECT_EQ(f.h.requests().size(), 4u);
  EXPECT_THAT(sleeps_ms(f.h.environment), ElementsAre(10, 20, 30));
  // Server hints are taken as they are.
  EXPECT_THAT(f.h.environment.diagnostics(),
              ElementsAre(line(1, 10, "retryable-error", false, 0, "retrying"),
                          line(2, 20, "retryable-error", false, 0, "retrying"),
                          line(3, 30, "retryable-error", false, 0, "retrying"),
                          line(4, 0, "retryable-error", false, 0, "failed")));
}

TEST(StreamLlmResponse, NonRetryableFailureIsFinal) {
  CallFixture f;
  // Same error kind as the HTTP 503 retried above; the status inside the text makes the
  // difference.
  f.h.script(fail(ai::LlmError::request_failed("HTTP 400: bad")));
  auto result = f.call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "HTTP request failed: HTTP 400: bad");
  EXPECT_EQ(f.h.requests().size(), 1u);
}

TEST(StreamLlmResponse, FailureAfterTheFirstEventIsNotRetried) {
  CallFixture f;
  // A 503 alone would be retried, but "a" has already gone to the sink, and a second attempt would
  // send its text after it.
  f.h.script({{ai::TextDelta{"a"}, ai::Error{ai::LlmError::request_failed("HTTP 503: x")}}});
  auto result = f.call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "HTTP request failed: HTTP 503: x");
  EXPECT_EQ(f.h.requests().size(), 1u);
}

TEST(StreamLlmResponse, DoneEvents) {
  {
    SCOPED_TRACE("the later of two replies wins");
    CallFixture f;
    // Done does not end the reading: the reply is held until the stream ends, so a later Done
    // replaces it and a later Error discards it.
    f.h.script({{ai::Done{text_reply("first")}, ai::Done{text_reply("second")}}});
    auto result = f.call();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, text_reply("second"));
  }
  {
    SCOPED_TRACE("an error after the reply drops it");
    CallFixture f;
    f.h.script({{ai::Done{text_reply("first")}, ai::Error{ai::LlmError::stream_error("cut")}}});
    // This spare answer would turn a wrongful retry into a success, so the failure and the single
    // request together prove that there was none.
    f.h.script(answer(text_reply("never")));
    auto result = f.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Stream error: cut");
    EXPECT_EQ(f.h.requests().size(), 1u);
  }
}

TEST(StreamLlmResponse, ToolCallWrittenAsTextBecomesAToolUseBlock) {
  CallFixture f;
  const std::string text =
      "[TOOL_CALL]{tool => function, args => {--tool read --path a.txt}}[/TOOL_CALL]";
  // The sink gets the text as it was streamed, and the rewrite touches just the returned message:
  // its text block becomes a ToolUse and its stop reason kToolUse.
  f.h.script({{ai::TextDelta{text}, ai::Done{text_reply(text)}}});
  auto result = f.call();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->content.size(), 1u);
  const auto* use = std::get_if<ai::ContentBlock::ToolUse>(&result->content[0].value);
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->name, "read");
  EXPECT_EQ(use->input, json({{"path", "a.txt"}}));
  EXPECT_EQ(result->stop_reason, ai::StopReason::kToolUse);
  EXPECT_THAT(f.h.recorder.lines(), ElementsAre("TextDelta " + text));
}

TEST(StreamLlmResponse, ToolSchemasAreCheckedBeforeAnyRequest) {
  CallFixture f;
  // The first schema is complete and the second lacks input_schema: one bad entry fails the call
  // as a whole. No attempt is scripted because none may be started.
  f.schemas = {{{"name", "a"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}},
               {{"name", "b"}, {"description", "d"}}};
  auto result = f.call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "tool schema should be valid ToolSchema: missing field `input_schema`");
  EXPECT_TRUE(f.h.requests().empty());
}

TEST(StreamLlmResponse, RequestCarriesTheCallsSettings) {
  CallFixture f;
  // The raw JSON has a fourth key, deferred, yet the converted schema must equal one built from
  // name, description and input_schema alone.
  f.schemas = {{{"name", "a"},
                {"description", "d"},
                {"input_schema", {{"type", "object"}}},
                {"deferred", false}}};
  f.h.script(answer(text_reply("ok")));
  ASSERT_TRUE(f.call());
  const ai::StreamOptions& request = f.h.requests().at(0);
  EXPECT_EQ(request.model, "m");
  EXPECT_EQ(request.system_prompt, "prompt");
  EXPECT_THAT(request.messages, ElementsAre(user_text("hi")));
  ASSERT_TRUE(request.tools);
  EXPECT_THAT(*request.tools, ElementsAre(ai::ToolSchema{"a", "d", {{"type", "object"}}}));
  EXPECT_EQ(request.max_tokens, std::nullopt);
  EXPECT_EQ(request.temperature, std::nullopt);
}

TEST(StreamLlmResponse, SilentAttemptsTimeOutAndAreRetried) {
  CallFixture f;
  // With auto-advance the four limits of 90000 ms pass in fake time, so the call can run on the
  // test's own thread.
  f.h.environment.clock().set_auto_advance(true);
  for (int i = 0; i < 4; ++i) f.h.script(hang());
  auto result = f.call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "Stream error: LLM stream made no semantic progress within 90000ms");
  EXPECT_EQ(f.h.requests().size(), 4u);
  const auto sleeps = sleeps_ms(f.h.environment);
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_THAT(f.h.environment.diagnostics(),
              ElementsAre(line(1, sleeps[0], "no-progress-timeout", false, 90000, "retrying"),
                          line(2, sleeps[1], "no-progress-timeout", false, 90000, "retrying"),
                          line(3, sleeps[2], "no-progress-timeout", false, 90000, "retrying"),
                          line(4, 0, "no-progress-timeout", false, 90000, "failed")));
  // A timed-out attempt is stopped through its own token. The run's source has to stay unstopped,
  // or the retries after it would end as aborted.
  for (const auto& request : f.h.requests()) EXPECT_TRUE(request.cancel_token->stop_requested());
  EXPECT_FALSE(f.h.cancel.stop_requested());
}

TEST(StreamLlmResponse, TimedOutAttemptIsFollowedByASuccessfulOne) {
  CallFixture f;
  f.h.script(hang());
  f.h.script({{ai::TextDelta{"late"}, ai::Done{text_reply("late")}}});
  // Starts as an error, so the test cannot pass unless the thread has stored a real result.
  base::Result<ai::AssistantMessage, ModelCallFailure> result =
      base::Err(ModelCallFailure{"not run", std::nullopt});
  // The call blocks until the clock moves, so it needs a thread of its own while this one does the
  // moving.
  std::thread caller([&] { result = f.call(); });
  // The only wait on the fake clock is the first attempt's deadline.
  ASSERT_TRUE(f.h.environment.clock().await_blocked_waits(1));
  f.h.environment.clock().advance(std::chrono::milliseconds(90000));
  caller.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, text_reply("late"));
  EXPECT_EQ(f.h.environment.diagnostics().size(), 1u);
  EXPECT_THAT(f.h.environment.diagnostics()[0], HasSubstr("reason=no-progress-timeout"));
}

TEST(StreamLlmResponse, CancelledRunEndsTheCallWithRequestAborted) {
  {
    SCOPED_TRACE("while receiving");
    CallFixture f;
    f.h.script({{ai::TextDelta{"a"}}, true});
    // The stop comes from inside the sink callback, while the attempt is still open. A cancelled
    // attempt is not a failed one, so no diagnostic line is written.
    f.h.recorder.on_event = [&f](const AgentEvent&) { f.h.cancel.request_stop(); };
    auto result = f.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Request aborted");
    EXPECT_TRUE(f.h.environment.diagnostics().empty());
  }
  {
    SCOPED_TRACE("during the back-off wait");
    CallFixture f;
    f.h.script(fail(ai::LlmError::request_failed("HTTP 500: x")));
    f.h.script(answer(text_reply("never")));
    // Cancel while the sleeper waits.
    f.h.environment.sleeper().set_on_sleep([&f](base::Duration) { f.h.cancel.request_stop(); });
    auto result = f.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Request aborted");
    // A stop during the wait does not hold back the second request; the call still ends as aborted
    // and the scripted reply is not returned.
    EXPECT_EQ(f.h.requests().size(), 2u);
  }
}

}  // namespace model_turn_test
}  // namespace tessaron::agent
