#pragma once

// The end of a chat turn, once the agent loop has returned and its events
// have all been sent: the fallback reply, the closing lines and the stored
// turn.

#include <optional>
#include <string>

#include "agent/agent_loop.h"
#include "base/result.h"
#include "core/chat/final_reply.h"
#include "core/chat/output.h"
#include "session/store.h"
#include "session/types.h"

namespace tessaron::core::chat {

struct ChatClosing {
  std::optional<std::string> id;  // the request's id
  std::string session_id;
  bool is_start = false;  // "agent.start": the response line follows
  bool persist_session = true;
  // The host gave the history ("messages"): the run's input was not the
  // stored log, so no compaction record is stored.
  bool history_given = false;
  FinalReplyFallbackParams fallback;
};

// The closing of one run. `end_reason` is what the run's AgentEnd said.
//
// A run that returned: the fallback reply (when one is due, also written as
// "message_complete"), "agent_end" with error null, the run's own messages
// and the fallback appended to the log (when persisting), the compaction
// record {summary, covered count} when the run compacted and the input was
// the stored log, "done", and for "agent.start" the response with the
// whole final history. A failed run: "agent_end" with the error, the
// messages the run added before failing stored (when persisting), "error",
// and for "agent.start" the response with no messages and the error.
// Store failures are logged; they change no line.
void close_chat(const ChatClosing& chat,
                base::Result<agent::AgentRunOutput, agent::AgentRunError> run,
                std::optional<session::AgentEndReason> end_reason,
                const session::SessionStore& store, const OutputSender& output);

}  // namespace tessaron::core::chat
