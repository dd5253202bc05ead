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

}  // namespace tessaron::ai
