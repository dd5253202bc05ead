#pragma once

// Pairing of tool calls with their results when a history is written for a
// model API. The APIs refuse a result that answers no call of the assistant
// message just before it, a second result for one call, and a call left
// without any result; the request writers keep to these rules with one
// PendingToolCalls each:
//
//   PendingToolCalls pending;
//   pending.add_calls(assistant.content);        // after writing the message
//   if (pending.answer(result.tool_use_id)) ...  // write the result, else drop it
//   for (const auto* call : pending.take_unanswered()) ...  // synthetic answers
//
// The APIs also refuse a conversation in which two calls share an id, so a
// reply is given unique ids (make_tool_use_ids_unique) before it is stored.

#include <cstddef>
#include <string_view>
#include <vector>

#include "ai/message.h"

namespace tessaron::ai {

// The answer given in place of a tool call that the conversation never
// answered.
inline constexpr std::string_view kUnansweredToolCallText =
    "Tool execution did not complete before the conversation ended.";

// The tool calls written so far that no result has answered yet. It points
// into the history it was filled from, which must outlive it.
class PendingToolCalls {
 public:
  // Appends the tool-use blocks of `blocks`, in block order.
  void add_calls(const std::vector<ContentBlock>& blocks);

  // The first pending call with `id`, now answered (no longer pending); null
  // when none is pending, so an orphan or a second result gets null.
  const ContentBlock::ToolUse* answer(std::string_view id);

  // The calls still unanswered, in order; nothing is pending afterwards.
  std::vector<const ContentBlock::ToolUse*> take_unanswered();

  bool empty() const { return calls_.empty(); }

 private:
  std::vector<const ContentBlock::ToolUse*> calls_;
};

// Gives every tool-use block of `reply` whose id repeats the id of a tool-use
// block before it (earlier in `reply`, or anywhere in `history`) a fresh id:
// the repeated id followed by "_" and the smallest number from 2 up that no
// tool-use block of `history` or `reply` holds, so "dup", "dup" becomes
// "dup", "dup_2". Ids that do not repeat an earlier one keep their text.
// Returns how many ids were changed. Results made afterwards from the
// reply's calls carry the fresh ids, and so pair with them.
std::size_t make_tool_use_ids_unique(AssistantMessage& reply, const std::vector<Message>& history);

}  // namespace tessaron::ai
