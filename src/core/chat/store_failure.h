#pragma once

// How an "agent." answer tells the host that something it made was not
// stored: the answer's error begins (or, after a failed run's own error and
// "; ", goes on) with one of these texts, followed by the store's text
// ("IO error: No space left on device", "Session 's1' was deleted", ...),
// and the request's caller gets an AgentOutcome that says so.

#include <string_view>

namespace tessaron::core::chat {

// A chat's prompt, stored before the run starts (the run then does not).
inline constexpr std::string_view kPromptNotStored = "failed to persist user message: ";
// A chat's messages (core/chat/chat_close.h).
inline constexpr std::string_view kMessagesNotStored = "failed to store the chat's messages: ";
// The compaction record of a chat's run, or of "agent.compact".
inline constexpr std::string_view kSummaryNotStored = "failed to store the compaction summary: ";

// What an "agent." request hands back to its caller beside its lines (the
// one-shot commands end with 1 on a failure to store, without reading
// their lines again).
struct AgentOutcome {
  // Something the request made was not stored: its lines say so with one
  // of the texts above.
  bool not_stored = false;
};

}  // namespace tessaron::core::chat
