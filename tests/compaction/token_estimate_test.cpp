/*
 * Pins the token estimate on which the cut point and threshold tables base their numbers. Text
 * costs one token for every four bytes, rounded up, an image costs a flat 1000, and the parts of a
 * message are added up. Ids, redacted thinking and reported usage cost nothing. A change to these
 * rules shifts the sums in those other tables too.
 */
#include "compaction/token_estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compaction/test_history.h"

namespace tessaron::compaction {
namespace token_estimate_test {

using namespace testing;  // NOLINT
using nlohmann::json;

TEST(EstimateMessageTokens, Table) {
  ai::AssistantMessage mixed;
  mixed.content = {ai::ContentBlock::Text{"abcde"},                       // 2
                   ai::ContentBlock::Thinking{"12345678", std::nullopt},  // 2
                   ai::ContentBlock::RedactedThinking{std::string(400, 'x')},
                   ai::ContentBlock::Image{png()},                          // 1000
                   call_block("id-not-counted", "read", {{"path", "a"}})};  // 4
  // If the reported usage entered the estimate, the result would be far above the expected 1008;
  // the 400 redacted bytes would add another 100.
  mixed.usage = ai::TokenUsage{100000, 100000, 5, 5};

  struct Case {
    const char* name;
    ai::Message message;
    std::uint32_t tokens;
  };
  // Bytes count, not characters: ten Chinese characters are 30 bytes and give 8. The input is
  // measured as {"a":"é","b":[1,2]}, without the spaces it was parsed from and with é as two
  // bytes, which makes 20 bytes and 5 tokens. Blocks of a result are rounded one by one, so "a"
  // and "b" cost 1 + 1 where a joined text would cost 1.
  const std::vector<Case> cases = {
      {"hello", user_text("hello"), 2},
      {"empty text", user_text(""), 0},
      {"four bytes", user_text("abcd"), 1},
      {"one byte", user_text("a"), 1},
      {"Chinese, 10 characters of 3 bytes", user_text("一二三四五六七八九十"), 8},
      {"image and 8 bytes of text", user_blocks({image_block(), text_block("12345678")}), 1002},
      {"tool call: 12 bytes of input, 4 of name", tool_call("x", "read", {{"path", "a"}}), 4},
      {"input measured compact and sorted",
       tool_call("x", "", json::parse(R"({ "b" : [ 1 , 2 ] , "a" : "é" })")), 5},  // 20 bytes
      {"result text", tool_results("id", std::string(9, 'r')), 3},
      {"result blocks counted one by one",
       user_blocks(
           {result_block("id", ai::ToolResultContent::Blocks{ai::ToolResultBlock::Image{png()},
                                                             ai::ToolResultBlock::Text{"abc"}})}),
       1001},
      {"result blocks are not joined",
       user_blocks(
           {result_block("id", ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{"a"},
                                                             ai::ToolResultBlock::Text{"b"}})}),
       2},
      {"no fixed overhead", user_blocks({}), 0},
      {"redacted thinking only", assistant({ai::ContentBlock::RedactedThinking{"zzzz"}}), 0},
      {"every assistant block kind", ai::Message(mixed), 1008},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate_message_tokens(c.message), c.tokens) << c.name;
  }
}

TEST(EstimateHistoryTokens, SumsMessages) {
  const std::vector<ai::Message> history = {user_text("hello"), assistant_text("abcd"),
                                            tool_results("id", "xyz")};
  // This is 2 + 1 + 1. Each message is rounded by itself; the 12 bytes taken together would give
  // only 3.
  EXPECT_EQ(estimate_history_tokens(history), 4u);
  EXPECT_EQ(estimate_history_tokens({}), 0u);
}

}  // namespace token_estimate_test
}  // namespace tessaron::compaction
