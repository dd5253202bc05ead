/*
 * Feeds hand-built message histories to maybe_append_final_reply_fallback and checks both its
 * return value and its effect on the history. The small builders make assistant turns, tool
 * results and policy markers, and a table pairs each history with an end reason, the configured
 * texts and the expected outcome. The loop gives the function a copy of the row's messages, so the
 * untouched row can show that nothing changed or that exactly one message was added.
 */
#include "core/chat/final_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaron::core::chat {
namespace chat_final_reply_test {

using ai::ContentBlock;
using ai::Message;
using session::AgentEndReason;

// The stop reason is kToolUse even for turns that hold only text or thinking, so differing
// outcomes between rows come from the blocks, the end reason and the configured texts.
Message assistant(std::vector<ContentBlock> blocks) {
  ai::AssistantMessage m;
  m.content = std::move(blocks);
  m.stop_reason = ai::StopReason::kToolUse;
  return m;
}
Message tool_call() { return assistant({ContentBlock::ToolUse{"c", "write", {}}}); }
Message user(std::string text) { return Message::User{ai::UserContent(std::move(text))}; }
// The call id "c" is the one tool_call() uses, and the result travels in a user message. A plain
// string and a list of blocks are both accepted as content.
Message result(ai::ToolResultContent content) {
  ai::UserContent::Blocks blocks;
  blocks.push_back(ai::UserContentBlock::ToolResult{"c", std::move(content), true});
  return Message::User{ai::UserContent(std::move(blocks))};
}
// The source is spliced in as raw JSON, so a caller brings its own quotes:
// marker("\"policy_deny\"") yields a string, while marker("null") yields a JSON null.
std::string marker(const char* source) {
  return std::string(R"({"kind":"tool_blocked","reason":"r","source":)") + source + "}";
}
ai::ToolResultContent one_block(std::string text) {
  return ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{std::move(text)}};
}

// Three different texts, so the expected value of a row also shows which of them was picked.
const FinalReplyFallbackParams kAll{"empty", "turns", "denied"};

// No expected value means that nothing may be appended; an empty string means that a reply with
// empty text must be.
struct Row {
  const char* name;
  std::vector<Message> messages;
  AgentEndReason reason;
  FinalReplyFallbackParams params;
  std::optional<std::string> expected;
};

TEST(FinalReplyFallback, DecidesByTheFourRules) {
  // An explicit deny wins over the max-turns ending, and when its own text is unset the empty
  // reply does not step in. With several markers the newest one with a source decides: a deny
  // followed by policy_deny gives "empty", a deny followed by a null source still gives "denied".
  const std::vector<Row> rows = {
      {"earlier text counts",
       {user("q"), assistant({ContentBlock::Text{"hi"}}), tool_call()},
       AgentEndReason::kCompleted,
       kAll,
       std::nullopt},
      {"thinking counts",
       {user("q"), assistant({ContentBlock::Thinking{"  hm "}})},
       AgentEndReason::kCompleted,
       kAll,
       std::nullopt},
      {"blank text is not visible",
       {user("q"), assistant({ContentBlock::Text{" \n\u3000"}})},
       AgentEndReason::kCompleted,
       kAll,
       "empty"},
      {"split white space stays blank",
       {assistant({ContentBlock::Text{" "}, ContentBlock::Text{"\t"}})},
       AgentEndReason::kAborted,
       kAll,
       "empty"},
      {"empty text is a valid fallback",
       {user("q"), tool_call()},
       AgentEndReason::kCompleted,
       {"", std::nullopt, std::nullopt},
       ""},
      {"max turns without its text",
       {user("q"), tool_call()},
       AgentEndReason::kMaxTurns,
       {"empty", std::nullopt, "denied"},
       std::nullopt},
      {"max turns", {user("q"), tool_call()}, AgentEndReason::kMaxTurns, kAll, "turns"},
      {"error uses the empty reply", {tool_call()}, AgentEndReason::kError, kAll, "empty"},
      {"explicit deny in plain text",
       {tool_call(), result(marker("\"explicit_human_deny\""))},
       AgentEndReason::kCompleted,
       kAll,
       "denied"},
      {"explicit deny in one block",
       {tool_call(), result(one_block(marker("\"explicit_human_deny\"")))},
       AgentEndReason::kMaxTurns,
       kAll,
       "denied"},
      {"explicit deny without its text gives nothing",
       {tool_call(), result(marker("\"explicit_human_deny\""))},
       AgentEndReason::kCompleted,
       {"empty", "turns", std::nullopt},
       std::nullopt},
      {"newest policy marker decides",
       {result(marker("\"explicit_human_deny\"")), tool_call(), result(marker("\"policy_deny\""))},
       AgentEndReason::kCompleted,
       kAll,
       "empty"},
      {"null source is skipped",
       {result(marker("\"explicit_human_deny\"")), tool_call(), result(marker("null"))},
       AgentEndReason::kCompleted,
       kAll,
       "denied"},
      {"two blocks are no marker",
       {tool_call(), result(ai::ToolResultContent::Blocks{
                         ai::ToolResultBlock::Text{marker("\"explicit_human_deny\"")},
                         ai::ToolResultBlock::Text{""}})},
       AgentEndReason::kCompleted,
       kAll,
       "empty"},
      {"image block is no marker",
       {tool_call(), result(ai::ToolResultContent::Blocks{ai::ToolResultBlock::Image{}})},
       AgentEndReason::kCompleted,
       kAll,
       "empty"},
      {"unparsable text is skipped",
       {tool_call(), result("{not json")},
       AgentEndReason::kCompleted,
       kAll,
       "empty"},
      {"other kind is skipped",
       {tool_call(), result(R"({"kind":"x","source":"explicit_human_deny"})")},
       AgentEndReason::kCompleted,
       kAll,
       "empty"},
      {"no texts, nothing", {tool_call()}, AgentEndReason::kCompleted, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Message> messages = row.messages;
    std::optional<ai::AssistantMessage> got =
        maybe_append_final_reply_fallback(messages, row.reason, row.params);
    // This tests presence, not content: the row expecting "" goes on to the append checks below.
    if (!row.expected) {
      EXPECT_FALSE(got);
      EXPECT_EQ(messages, row.messages);
      continue;
    }
    ai::AssistantMessage expected;
    expected.content.push_back(ContentBlock::Text{*row.expected});
    // The appended reply ends the turn, unlike the kToolUse turns built above.
    expected.stop_reason = ai::StopReason::kEndTurn;
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    ASSERT_EQ(messages.size(), row.messages.size() + 1);
    EXPECT_EQ(messages.back(), Message(expected));
  }
}

}  // namespace chat_final_reply_test
}  // namespace tessaron::core::chat
