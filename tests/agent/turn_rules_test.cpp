/*
 * Checks the small rules that steer an agent's turns: when two sets of tool calls count as the
 * same, whether a turn made progress, whether the turn budget grows, and when an empty final reply
 * is asked for again. The rules take their whole input as arguments; the merge of a pending prefix
 * is the one that changes what it is given.
 */
#include "agent/turn_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "agent_fakes.h"

namespace tessaron::agent {
namespace turn_rules_test {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using nlohmann::json;

TEST(TurnRules, SignatureIgnoresIdsAndKeyOrder) {
  const std::vector<tools::ToolCall> a{
      {"1", "read", json::parse(R"({"b":{"y":1,"x":[{"q":1,"p":2}]},"a":"s"})")},
      {"2", "grep", json::object()}};
  // The same calls as in a, with other ids and with the keys swapped at all three levels of
  // nesting. The signature sorts keys, so both give one text.
  const std::vector<tools::ToolCall> b{
      {"9", "read", json::parse(R"({"a":"s","b":{"x":[{"p":2,"q":1}],"y":1}})")},
      {"8", "grep", json::object()}};
  EXPECT_EQ(
      build_tool_call_signature(a),
      R"([{"input":{"a":"s","b":{"x":[{"p":2,"q":1}],"y":1}},"name":"read"},{"input":{},"name":"grep"}])");
  EXPECT_EQ(build_tool_call_signature(a), build_tool_call_signature(b));
  // The order of the calls themselves is part of the signature.
  const std::vector<tools::ToolCall> reordered{b[1], b[0]};
  EXPECT_NE(build_tool_call_signature(a), build_tool_call_signature(reordered));
}

TEST(TurnRules, ProgressAndExtension) {
  const ai::UserContentBlock ok = ai::UserContentBlock::ToolResult{"a", "x", false};
  const ai::UserContentBlock bad = ai::UserContentBlock::ToolResult{"b", "x", true};
  // Progress takes at least one result without an error, and a true first argument rules it out
  // even then.
  EXPECT_TRUE(did_turn_make_progress(false, std::vector{bad, ok}));
  EXPECT_FALSE(did_turn_make_progress(true, std::vector{ok}));
  EXPECT_FALSE(did_turn_make_progress(false, std::vector{bad}));
  EXPECT_FALSE(did_turn_make_progress(false, std::vector<ai::UserContentBlock>{}));

  EXPECT_FALSE(should_auto_extend_turn_budget({}));
  EXPECT_FALSE(should_auto_extend_turn_budget({true}));
  // One true entry is not enough. Two are, and they need not be adjacent, as the next case shows.
  EXPECT_FALSE(should_auto_extend_turn_budget({false, true, false}));
  EXPECT_TRUE(should_auto_extend_turn_budget({true, false, true}));
  EXPECT_TRUE(should_auto_extend_turn_budget({true, true}));
}

TEST(TurnRules, EmptyFinalReply) {
  struct Case {
    const char* name;
    ai::AssistantMessage reply;
    std::uint32_t retries;
    bool retry;
  };
  // A reply is empty if it has no tool call and no text beyond white space, which includes the
  // wide space U+3000; thinking does not count. A retry is granted once, so a count of 1 refuses
  // it.
  const Case cases[] = {
      {"white space text", reply({text_block(" \n\u3000")}), 0, true},
      {"no blocks", reply({}), 0, true},
      {"thinking only",
       reply({ai::ContentBlock::Thinking{"hmm"}, ai::ContentBlock::RedactedThinking{"x"}}), 0,
       true},
      {"text split over blocks", reply({text_block(" "), text_block("a")}), 0, false},
      {"tool call", reply({call_block("c", "read", json::object())}), 0, false},
      {"second time", reply({text_block("")}), 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_retry_empty_final_reply(c.reply, c.retries), c.retry) << c.name;
  }

  ai::AssistantMessage merged = text_reply("answer");
  std::vector<ai::ContentBlock> prefix{ai::ContentBlock::Thinking{"t"}};
  // The prefix goes in front of the reply and is emptied, which makes the second call below a
  // no-op instead of a duplicate.
  merge_pending_final_reply_prefix(merged, prefix);
  EXPECT_TRUE(prefix.empty());
  EXPECT_EQ(merged.content,
            (std::vector<ai::ContentBlock>{ai::ContentBlock::Thinking{"t"}, text_block("answer")}));
  merge_pending_final_reply_prefix(merged, prefix);
  EXPECT_EQ(merged.content.size(), 2u);

  const std::vector<ai::Message> history{user_text("q")};
  EXPECT_EQ(final_reply_retry_messages(history, "now"),
            (std::vector<ai::Message>{user_text("q"), user_text("now")}));
}

}  // namespace turn_rules_test
}  // namespace tessaron::agent
