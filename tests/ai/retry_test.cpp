/*
 * Covers the decisions around repeating a failed model request: whether an error is worth another
 * try, how long to wait first, how long a stream may go without progress, and what is logged.
 * Several of them read the error's text, so its wording matters to the outcome. Clock and sleeper
 * are passed in, which makes the delays exact and free of real waiting, except in the last test.
 * `resolve_retry_policy` supplies the settings that `compute_retry_delay_ms` works with.
 */
#include "ai/retry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json_write.h"

namespace tessaron::ai {
namespace retry_test {

using namespace std::chrono_literals;

TEST(IsRetryableLlmError, Table) {
  struct Case {
    LlmError error;
    bool retryable;
  };
  // Abort words come first, then a status, then phrases. So `HTTP 404: timeout` is final despite
  // its phrase, and the unauthorized error with 503 is retried despite its kind. `HTTP 5x3` holds
  // no status, and the search goes on to `HTTP 503`; `HTTP 50` at the end of a text is too short
  // to count.
  const Case cases[] = {
      // Aborts are final, whatever else the text holds.
      {LlmError::stream_error("Request aborted"), false},
      {LlmError::request_failed("HTTP 503: REQUEST ABORTED"), false},
      {LlmError::stream_error("The operation was aborted; connection reset"), false},
      // The first counting status decides.
      {LlmError::rate_limited("HTTP 429 retry-after-ms=1500: slow"), true},
      {LlmError::request_failed("HTTP 502: bad gateway"), true},
      {LlmError::request_failed("HTTP 501: x"), true},
      {LlmError::request_failed("HTTP 599: x"), true},
      {LlmError::request_failed("HTTP 408: x"), true},
      {LlmError::request_failed("HTTP 409: x"), true},
      {LlmError::request_failed("HTTP 404: timeout"), false},
      {LlmError::request_failed("HTTP 400: socket hang up"), false},
      {LlmError::unauthorized("HTTP 503: invalid api key"), true},
      {LlmError::request_failed("HTTP +50: x"), false},  // reads as 50
      {LlmError::request_failed("HTTP 5x3 then HTTP 503"), true},
      {LlmError::request_failed("http 503: lower case does not count; timed out"), true},
      {LlmError::request_failed("ends with HTTP 50"), false},
      // Without a status: refusals, then transient phrases, matched in lower case.
      {LlmError::request_failed("Connection Reset by peer"), true},
      {LlmError::request_failed("connection refused"), true},
      {LlmError::request_failed("connection closed before message completed"), true},
      {LlmError::stream_error("unexpected eof"), true},
      {LlmError::request_failed("timed out"), true},
      {LlmError::request_failed("connection error: Could not resolve host: x"), true},
      {LlmError::unauthorized("bad key"), false},
      {LlmError::request_failed("Bad Request: connection reset"), false},
      {LlmError::request_failed("builder error: invalid header"), false},
      {LlmError::parse_error("whatever"), false},
      {no_progress_error(90000), true},
      {LlmError::stream_error("Overloaded"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_llm_error(c.error), c.retryable) << c.error.display();
  }
}

TEST(ComputeRetryDelayMs, HintsAndExponentialSteps) {
  const RetryPolicy policy;
  // Wall times whose nanoseconds-within-second give the jitter fraction.
  base::FakeClock no_jitter(base::SystemTime(std::chrono::seconds(1'700'000'000)));
  base::FakeClock max_jitter(
      base::SystemTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(999'999)));
  // 7000500000 ns is 7 s and 500000 ns; the whole seconds do not count, which leaves a fraction of
  // one half.
  base::FakeClock half_jitter(base::SystemTime(std::chrono::seconds(1'700'000'000) +
                                               std::chrono::nanoseconds(7'000'500'000)));
  base::FakeClock before_epoch(
      base::SystemTime(-std::chrono::seconds(5) + std::chrono::nanoseconds(999'999)));
  const LlmError plain = LlmError::request_failed("connection reset");
  struct Case {
    const char* name;
    std::uint32_t attempt;
    LlmError error;
    const base::Clock* clock;
    std::uint64_t expected;
  };
  // Without a hint the step is 500 ms doubled per attempt and capped at 8000, plus a jitter of up
  // to a quarter of the step, rounded down. Attempt 2 at half jitter: 1000 + 250 / 2 = 1125.
  // Attempt 64 at full jitter: 8000 + 1999 = 9999, so the jitter is added after the cap. A hint up
  // to and including 60000 ms is used as given; a larger one falls back to the step.
  const Case cases[] = {
      {"attempt 0 like 1", 0, plain, &no_jitter, 500},
      {"attempt 1", 1, plain, &no_jitter, 500},
      {"attempt 1 max jitter", 1, plain, &max_jitter, 624},
      {"attempt 2 half jitter", 2, plain, &half_jitter, 1125},
      {"attempt 3 max jitter", 3, plain, &max_jitter, 2499},
      {"attempt 4 max jitter", 4, plain, &max_jitter, 4999},
      {"attempt 5 capped", 5, plain, &no_jitter, 8000},
      {"attempt 64 saturates", 64, plain, &max_jitter, 9999},
      {"attempt max saturates", 0xFFFFFFFFu, plain, &no_jitter, 8000},
      {"before the epoch no jitter", 1, plain, &before_epoch, 500},
      {"hint exact, no jitter", 3, LlmError::rate_limited("HTTP 429 retry-after-ms=1500: x"),
       &max_jitter, 1500},
      {"hint 0", 1, LlmError::rate_limited("HTTP 429 retry-after-ms=0: x"), &max_jitter, 0},
      {"hint 60000 honoured", 1, LlmError::rate_limited("retry-after-ms=60000"), &max_jitter,
       60000},
      {"hint 60001 ignored", 1, LlmError::rate_limited("retry-after-ms=60001"), &no_jitter, 500},
      {"hint overflowing ignored", 2,
       LlmError::rate_limited("retry-after-ms=99999999999999999999999"), &no_jitter, 1000},
      {"letter after =", 1, LlmError::rate_limited("retry-after-ms=x5"), &no_jitter, 500},
      {"only the first occurrence", 1,
       LlmError::rate_limited("retry-after-ms=70000 retry-after-ms=5"), &no_jitter, 500},
      {"case-sensitive key", 1, LlmError::rate_limited("RETRY-AFTER-MS=5"), &no_jitter, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_retry_delay_ms(c.attempt, c.error, policy, *c.clock), c.expected) << c.name;
  }
  // Saturating arithmetic with extreme settings.
  RetryPolicy huge{3, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu, 90000};
  // The sum stops at the largest 64-bit value; wrapping around would turn the longest wait into a
  // shorter one.
  EXPECT_EQ(compute_retry_delay_ms(3, plain, huge, max_jitter), 0xFFFFFFFFFFFFFFFFu);
}

TEST(RetryReason, WordsAndStallError) {
  EXPECT_EQ(no_progress_error(90000).display(),
            "Stream error: LLM stream made no semantic progress within 90000ms");
  EXPECT_EQ(get_retry_reason(no_progress_error(5)), "no-progress-timeout");
  EXPECT_EQ(get_retry_reason(LlmError::stream_error("No Semantic Progress")),
            "no-progress-timeout");
  EXPECT_EQ(get_retry_reason(LlmError::rate_limited("HTTP 429 retry-after-ms=1500: x")),
            "retryable-error");
  // The reason is a label, not a verdict: an error without the stall phrase gets
  // `retryable-error`, even one that is not retried.
  EXPECT_EQ(get_retry_reason(LlmError::unauthorized("final")), "retryable-error");
}

Message user_text(std::string text) { return Message(Message::User{UserContent(std::move(text))}); }

TEST(ResolveRetryPolicy, SizeMatchesTheCompactText) {
  // Makes bytes and characters differ: the accented letter is two bytes, and each quote and the
  // newline take two once escaped.
  std::vector<Message> messages = {
      user_text("h\xC3\xA9llo \"quoted\"\n"),
      Message(
          AssistantMessage{{ContentBlock::Text{"hi"},
                            ContentBlock::ToolUse{"t1", "read", {{"path", "/x"}}, std::nullopt}},
                           StopReason::kToolUse,
                           std::nullopt}),
  };
  std::vector<ToolSchema> tools = {{"read", "Reads a file", {{"type", "object"}}}};
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::vector<Message> messages;
    std::vector<ToolSchema> tools;
  };
  const Case cases[] = {
      {"empty", std::nullopt, {}, {}},
      {"system only", std::string("be brief"), {}, {}},
      {"history and tools", std::string("sys\ttem"), messages, tools},
      {"one message", std::nullopt, {messages[0]}, {}},
  };
  for (const auto& c : cases) {
    nlohmann::json tools_json = nlohmann::json::array();
    for (const auto& t : c.tools) tools_json.push_back(to_json(t));
    // An absent system prompt is written as null, four bytes, and not left out; an empty tool list
    // counts as its two brackets.
    nlohmann::json whole = {{"system", c.system ? nlohmann::json(*c.system) : nlohmann::json()},
                            {"messages", to_json(c.messages)},
                            {"tools", tools_json}};
    EXPECT_EQ(retry_request_size(c.system, c.messages, c.tools), base::dump_lossy(whole).size())
        << c.name;
  }
}

TEST(ResolveRetryPolicy, TimeoutThresholds) {
  const std::vector<Message> messages = {user_text("hello")};
  // Measured with an empty system text, not an absent one, since the `x` letters are then added
  // inside its quotes at one byte each.
  const std::size_t base_size = retry_request_size(std::string(), messages, {});
  struct Case {
    std::size_t total;
    std::uint64_t timeout;
  };
  // Each limit is pinned from both sides: 200003 bytes still get 90 s and 200004 get 180 s; 400003
  // and 400004 do the same for 180 s and 300 s.
  const Case cases[] = {
      {base_size, 90000}, {200003, 90000}, {200004, 180000}, {400003, 180000}, {400004, 300000},
  };
  for (const auto& c : cases) {
    std::optional<std::string> system(std::string(c.total - base_size, 'x'));
    ASSERT_EQ(retry_request_size(system, messages, {}), c.total);
    RetryPolicy p = resolve_retry_policy(system, messages, {});
    // Size changes the timeout alone; the other settings stay the same.
    EXPECT_EQ(p, (RetryPolicy{3, 500, 8000, c.timeout})) << c.total;
  }
}

TEST(RetryLifecycle, LineFormat) {
  RetryLifecycleEvent e{"anthropic", 1, 4, 512, "retryable-error", false, 1234, "retrying"};
  EXPECT_EQ(
      format_retry_lifecycle(e),
      "[tessaron-ai:llm-retry] mode=anthropic attempt=1 max_attempts=4 backoff_ms=512 "
      "reason=retryable-error semantic_started=false last_progress_ms=1234 outcome=retrying\n");
  e.semantic_started = true;
  e.outcome = "failed";
  e.backoff_ms = 0;
  EXPECT_EQ(format_retry_lifecycle(e),
            "[tessaron-ai:llm-retry] mode=anthropic attempt=1 max_attempts=4 backoff_ms=0 "
            "reason=retryable-error semantic_started=true last_progress_ms=1234 outcome=failed\n");
  // A success gives no line at all. The match is exact, so `Success` with a capital is written
  // out.
  e.outcome = "success";
  EXPECT_FALSE(format_retry_lifecycle(e).has_value());
  e.outcome = "Success";
  EXPECT_TRUE(format_retry_lifecycle(e).has_value());
}

TEST(RetryLifecycle, EmitWritesWholeLinesToTheDescriptor) {
  // Index 0 is the read end and 1 the write end. The lines are far smaller than a pipe's buffer,
  // so one thread can write them all before it reads.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  RetryLifecycleEvent e{"google", 2, 4, 1000, "no-progress-timeout", false, 7, "retrying"};
  emit_retry_lifecycle(e, fds[1]);
  e.outcome = "success";
  emit_retry_lifecycle(e, fds[1]);  // nothing
  e.outcome = "failed";
  emit_retry_lifecycle(e, fds[1]);
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Ends when `read` gives 0, which needs the write end to be closed first; otherwise the loop
  // would wait forever. Pieces are appended because a read need not stop at the end of a line.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(
      got,
      "[tessaron-ai:llm-retry] mode=google attempt=2 max_attempts=4 backoff_ms=1000 "
      "reason=no-progress-timeout semantic_started=false last_progress_ms=7 outcome=retrying\n"
      "[tessaron-ai:llm-retry] mode=google attempt=2 max_attempts=4 backoff_ms=1000 "
      "reason=no-progress-timeout semantic_started=false last_progress_ms=7 outcome=failed\n");
}

TEST(SleepWithCancel, UsesTheSleeperAndTheToken) {
  base::FakeClock clock;
  base::FakeSleeper sleeper(&clock);
  std::stop_source stopped;
  stopped.request_stop();

  sleep_with_cancel(0, stopped.get_token(), sleeper);  // returns at once, asks nobody
  EXPECT_TRUE(sleeper.sleeps().empty());

  const auto before = clock.now();
  sleep_with_cancel(1500, std::stop_token(), sleeper);
  EXPECT_EQ(clock.now() - before, 1500ms);

  // The longest request is cut to the largest duration. The sleeper is asked even though a stop
  // was already requested, unlike for a wait of 0.
  sleep_with_cancel(0xFFFFFFFFFFFFFFFFu, stopped.get_token(), sleeper);  // no overflow
  ASSERT_EQ(sleeper.sleeps().size(), 2u);
  EXPECT_EQ(sleeper.sleeps()[0], 1500ms);
  EXPECT_EQ(sleeper.sleeps()[1], base::Duration::max());
}

TEST(SleepWithCancel, RealSleeperWakesOnCancellation) {
  std::stop_source stop;
  // Declared after `stop`, so it is joined before `stop` goes away.
  std::jthread cancel([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // Uses the default sleeper, which waits for real. Returning within the bound requires that the
  // stop, sent after about 10 ms, ends the wait.
  sleep_with_cancel(600000, stop.get_token());
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // far below the 10-minute wait
}

}  // namespace retry_test
}  // namespace tessaron::ai
