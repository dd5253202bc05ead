#pragma once

// How a compaction sees the structure of a history: user turns and tool-call
// pairs. A kept tail always begins at one of them, and tool results are only
// trimmed before the most recent user turns.

#include <cstddef>
#include <span>

#include "ai/message.h"

namespace tessaron::compaction {

// True for a user message whose content is plain text, or a block list with
// at least one "text" or "image" block. A user message made only of
// "tool_result" blocks is no user turn.
bool is_user_turn(const ai::Message& message);

// True when `messages[index]` is an assistant message with at least one
// "tool_use" block and `messages[index + 1]` exists and is a user message
// whose content is a non-empty block list of "tool_result" blocks only.
bool starts_tool_call_pair(std::span<const ai::Message> messages, std::size_t index);

}  // namespace tessaron::compaction
