#pragma once

// How an "agent." answer tells the host that something it made was not
// stored: the answer's error begins (or, after a failed run's own error and
// "; ", goes on) with one of these texts, followed by the store's text
// ("IO error: No space left on device", "Session 's1' was deleted", ...).

#include <string_view>

namespace tessaron::core::chat {

// A chat's messages (core/chat/chat_close.h).
inline constexpr std::string_view kMessagesNotStored = "failed to store the chat's messages: ";
// The compaction record of a chat's run, or of "agent.compact".
inline constexpr std::string_view kSummaryNotStored = "failed to store the compaction summary: ";

// True for an output line that tells of such a failure: an "agent_end"
// whose error holds either text, or an error answer whose message begins
// with kSummaryNotStored. Any other line, also one that is not JSON: false.
bool reports_store_failure(std::string_view line);

}  // namespace tessaron::core::chat
