#pragma once

// The fallback final reply: texts a host supplies for a run that ended
// without a single visible word for the user.

#include <optional>
#include <string>
#include <vector>

#include "ai/message.h"
#include "session/types.h"

namespace tessaron::core::chat {

// Each member is present exactly when the request's parameter of the same
// name is a JSON string ("" included).
struct FinalReplyFallbackParams {
  std::optional<std::string> fallback_empty_reply;
  std::optional<std::string> fallback_max_turns_reply;
  std::optional<std::string> fallback_blocked_explicit_reply;
};

// Decides, in order:
//  1. any assistant message of `messages` (the whole list, earlier turns
//     too) whose text blocks, or else whose thinking blocks, joined and
//     trimmed (Unicode white space) leave something: no fallback;
//  2. the newest blocked-tool marker (a tool_result whose content is a plain
//     text, or a list of exactly one text block, parsing as an object with
//     "kind" "tool_blocked" and a string "source"; user messages newest
//     first, blocks in order): "explicit_human_deny" picks
//     `fallback_blocked_explicit_reply` (absent: no fallback at all); any
//     other source goes on to 3;
//  3. `fallback_max_turns_reply` for kMaxTurns, else `fallback_empty_reply`.
// An absent text means no fallback. A chosen text (not trimmed) is appended
// to `messages` as an assistant message of one text block with stop reason
// "end_turn" and no usage, and returned.
std::optional<ai::AssistantMessage> maybe_append_final_reply_fallback(
    std::vector<ai::Message>& messages, session::AgentEndReason end_reason,
    const FinalReplyFallbackParams& params);

}  // namespace tessaron::core::chat
