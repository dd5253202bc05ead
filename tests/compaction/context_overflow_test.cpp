/*
 * Checks, with two tables, how an error is recognised as meaning that the input was too long for
 * the model. The first feeds plain strings to is_context_overflow, which has only the wording to
 * go by. The second feeds LlmError values to is_context_overflow_error, where the kind of error
 * and the mark set by answered() decide whether the wording counts at all. A mismatch prints its
 * row and the loop goes on, so one run shows every wrong row.
 */
#include "compaction/context_overflow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::compaction {
namespace context_overflow_test {

TEST(IsContextOverflow, Table) {
  // The true rows vary wording and letter case. The false rows guard against matching too widely:
  // the word "context" alone is not enough, while "context length" is. A phrase added to the
  // matcher must leave the false rows false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"This model's MAXIMUM CONTEXT LENGTH is 8192 tokens", true},
      {"maximum Context Length exceeded", true},
      {"Context window overflow: prompt too big", true},
      {"invalid_request_error: max_tokens: 300000 > 200000", true},
      {"Input is too long: prompt is too long: 210000 tokens > 200000 maximum", true},
      {"Please reduce the length of the input prompt.", true},
      {"The input token count (1200000) exceeds the maximum", true},
      {"HTTP 413: Payload Too Large", true},
      {"request too large for gpt-4o", true},
      {"Content Too Large", true},
      {"input_tokens exceed the limit", true},
      {"exceeds the model's maximum context", true},
      {"This EXCEEDS THE MODEL CONTEXT", true},
      {"too many tokens in request", true},
      {"Token limit reached", true},
      {"context length", true},
      // Full Unicode lower-casing: U+212A KELVIN SIGN lowers to "k".
      {"TOO MANY TO\u212AENS", true},
      {"Rate limited: retry-after-ms=2000", false},
      {"HTTP request failed: connection reset", false},
      {"context", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_context_overflow(text), expected) << text;
  }
}

// Only the server's own error answers are read for the phrases: the start of
// a success body quoted in an error (a whole JSON message always names
// "input_tokens") or a payload that could not be parsed is no overflow.
TEST(IsContextOverflowError, ReadsOnlyErrorAnswers) {
  using ai::LlmError;
  struct Case {
    const char* name;
    LlmError error;
    bool overflow;
  };
  // With answered() a stream error is judged by its wording; without it the last row is no
  // overflow, although it speaks of a context window. The context_overflow row needs no mark
  // because its type settles the matter. The rate_limited row is marked but names no limit, so the
  // mark alone is not enough either.
  const Case cases[] = {
      {"an error status naming the limit",
       LlmError::request_failed("HTTP 400: prompt is too long: 210000 tokens").answered(), true},
      {"413 from a proxy", LlmError::request_failed("HTTP 413: Payload Too Large").answered(),
       true},
      {"an error event naming the limit",
       LlmError::stream_error("input length and max_tokens exceed context limit").answered(), true},
      {"the typed overflow, whoever made it", LlmError::context_overflow("too big"), true},
      {"an error status about something else",
       LlmError::rate_limited("HTTP 429: slow down").answered(), false},
      {"a whole JSON message where a stream belongs",
       LlmError::request_failed(
           "HTTP 200 with content type application/json, not an event stream: "
           "{\"type\":\"message\",\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}"),
       false},
      {"a payload that could not be parsed",
       LlmError::parse_error("Failed to parse SSE payload: bad \u2014 event: message_delta id:  "
                             "raw: {\"delta\":{\"stop_reason\":\"max_tokens\"}"),
       false},
      {"a client's own stream error", LlmError::stream_error("context window of the reader"),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_context_overflow_error(c.error), c.overflow) << c.name;
  }
}

}  // namespace context_overflow_test
}  // namespace tessaron::compaction
