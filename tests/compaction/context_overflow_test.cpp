#include "compaction/context_overflow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::compaction {
namespace context_overflow_test {

TEST(IsContextOverflow, Table) {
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

}  // namespace context_overflow_test
}  // namespace tessaron::compaction
