/*
 * Checks that repeated tool call ids in a reply are renamed so that each result can be matched to
 * one call. The table test builds a history and a reply from lists of ids, runs the renaming and
 * compares the whole message with one built from the expected ids. The second test passes a
 * renamed reply on to the pending-call list and answers its calls by id.
 */
#include "ai/tool_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::ai {
namespace tool_pairing_test {

using nlohmann::json;

ContentBlock call(std::string id) {
  return ContentBlock::ToolUse{std::move(id), "read", json::object(), std::nullopt};
}

// An assistant message with one call per id, between text blocks.
AssistantMessage calls(const std::vector<std::string>& ids) {
  // The leading text block takes index 0, so the call for `ids[i]` is at `content[i + 1]`.
  AssistantMessage message{{ContentBlock::Text{"before"}}, StopReason::kToolUse, std::nullopt};
  for (const std::string& id : ids) message.content.push_back(call(id));
  message.content.emplace_back(ContentBlock::Text{"after"});
  return message;
}

std::vector<std::string> ids_of(const AssistantMessage& message) {
  std::vector<std::string> ids;
  for (const ContentBlock& block : message.content) {
    if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) ids.push_back(use->id);
  }
  return ids;
}

TEST(MakeToolUseIdsUnique, RenamesOnlyIdsThatRepeatAnEarlierOne) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> history;  // ids of earlier replies
    std::vector<std::string> reply;
    std::vector<std::string> expected;
  } cases[] = {
      {"unique ids stay", {{"a"}}, {"b", "c"}, {"b", "c"}},
      {"a repeat in the reply", {}, {"dup", "dup"}, {"dup", "dup_2"}},
      {"three alike", {}, {"dup", "dup", "dup"}, {"dup", "dup_2", "dup_3"}},
      {"a repeat of the history", {{"x", "y"}, {"z"}}, {"y"}, {"y_2"}},
      {"a fresh id skips ids held later in the reply",
       {},
       {"dup", "dup", "dup_2"},
       {"dup", "dup_3", "dup_2"}},
      {"a fresh id skips ids held in the history", {{"dup", "dup_2"}}, {"dup"}, {"dup_3"}},
      {"two repeated ids", {}, {"a", "b", "a", "b"}, {"a", "b", "a_2", "b_2"}},
      {"empty and odd ids", {}, {"", "", "a\nb", "a\nb"}, {"", "_2", "a\nb", "a\nb_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> history{Message::User{"hi"}};
    for (const std::vector<std::string>& ids : c.history) {
      history.emplace_back(calls(ids));
      history.emplace_back(Message::User{"results"});
    }
    // A new id takes the lowest free suffix from 2 up. In "dup", "dup", "dup_2" the second call
    // becomes "dup_3", because the third already holds "dup_2" and keeps it.
    AssistantMessage reply = calls(c.reply);
    AssistantMessage expected = calls(c.expected);

    // The return value must equal the number of positions where the two id lists differ.
    std::size_t expected_changes = 0;
    for (std::size_t i = 0; i < c.reply.size(); ++i) {
      expected_changes += c.reply[i] != c.expected[i] ? 1 : 0;
    }
    EXPECT_EQ(make_tool_use_ids_unique(reply, history), expected_changes);
    // Only ids change; text blocks, names and inputs stay where they were.
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(ids_of(reply), c.expected);
  }
}

// The request writers then see one call per id and pair each result with
// its own call.
TEST(MakeToolUseIdsUnique, ResultsOfRenamedCallsPairWithThem) {
  AssistantMessage reply = calls({"dup", "dup"});
  ASSERT_EQ(make_tool_use_ids_unique(reply, {}), 1u);
  PendingToolCalls pending;
  pending.add_calls(reply.content);
  // The second call is answered first, to show that the lookup goes by id and not by order.
  const ContentBlock::ToolUse* second = pending.answer("dup_2");
  ASSERT_NE(second, nullptr);
  // The answer points into `reply.content` itself, so the reply must stay alive and unchanged
  // while `pending` is in use.
  EXPECT_EQ(second, std::get_if<ContentBlock::ToolUse>(&reply.content[2].value));
  EXPECT_NE(pending.answer("dup"), nullptr);
  // Answering a call removes it, so two answers leave nothing pending.
  EXPECT_TRUE(pending.empty());
}

}  // namespace tool_pairing_test
}  // namespace tessaron::ai
