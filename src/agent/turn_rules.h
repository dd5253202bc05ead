#pragma once

// The small decisions of the turn loop: the signature that detects repeated
// tool calls, whether a turn made progress, whether the turn budget is
// extended, and the single retry of a blank final reply.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "tools/tool.h"

namespace tessaron::agent {

// The instruction sent (as a user message that is never stored) in the turn
// after a blank final reply.
inline constexpr std::string_view kFinalReplyInstruction =
    "Based on the previous reasoning and tool results, provide a concise final answer to the "
    "user now. Do not output only internal reasoning.";

// The calls of the "tool_use" blocks of `message`, in content order.
std::vector<tools::ToolCall> tool_calls_of(const ai::AssistantMessage& message);

// The compact JSON text of [{"input": arguments (keys sorted at every
// level), "name": tool name}, ...] in call order; ids take no part.
std::string build_tool_call_signature(std::span<const tools::ToolCall> calls);

// False for a repeated turn; otherwise whether any block is a successful
// "tool_result".
bool did_turn_make_progress(bool repeated, std::span<const ai::UserContentBlock> results);

// True when the window is not empty and at least 2 of its entries are true.
bool should_auto_extend_turn_budget(const std::deque<bool>& progress_window);

// True when no retry was made yet (`retries_made` 0), the texts of the
// reply's text blocks joined and trimmed are empty, and it holds no
// "tool_use" block. Thinking does not count as text.
bool should_retry_empty_final_reply(const ai::AssistantMessage& reply, std::uint32_t retries_made);

// Puts the blocks of `prefix` in front of the reply's own and empties it; a
// no-op for an empty prefix.
void merge_pending_final_reply_prefix(ai::AssistantMessage& reply,
                                      std::vector<ai::ContentBlock>& prefix);

// A copy of `history` followed by one user message holding `instruction` as
// plain text.
std::vector<ai::Message> final_reply_retry_messages(const std::vector<ai::Message>& history,
                                                    std::string_view instruction);

}  // namespace tessaron::agent
