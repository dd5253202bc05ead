#pragma once

// The end of a chat turn, once the agent loop has returned and its events
// have all been sent: the fallback reply, the closing lines and the stored
// turn.

#include <optional>
#include <string>

#include "agent/agent_loop.h"
#include "base/result.h"
#include "core/chat/chat_log.h"
#include "core/chat/final_reply.h"
#include "core/chat/output.h"
#include "core/chat/store_failure.h"
#include "session/types.h"

namespace tessaron::core::chat {

struct ChatClosing {
  std::optional<std::string> id;  // the request's id
  std::string session_id;
  bool is_start = false;  // "agent.start": the response line follows
  // The host gave the history ("messages"): the run's input was not the
  // stored log, so no compaction record is stored.
  bool history_given = false;
  FinalReplyFallbackParams fallback;
  // Called right before "done" (or a failed run's "error") is queued.
  BeforeAnswer answering;
};

// The closing of one run. `end_reason` is what the run's AgentEnd said;
// `log` has stored the turns the run finished (ChatLog::store_turn).
//
// A run that returned: the fallback reply (when one is due, also written as
// "message_complete"); the run's messages not yet stored and the fallback
// appended to the log, and the compaction record {summary, covered count}
// when the run compacted and the input was the stored log; "agent_end"; "done";
// and for "agent.start" the response with the whole final history. A failed
// run: its messages not yet stored appended, "agent_end" with the error,
// "error", and for "agent.start" the response with no messages and the
// error.
//
// A store failure is the host's to know: "agent_end"'s error and the
// response's error say kMessagesNotStored (or, when only the record failed,
// kSummaryNotStored) and the store's text, after a failed run's own error
// and "; ". The reason, "done" and the response's messages stay as the run
// made them, so a host can keep what was not stored.
//
// Returns whether something was not stored (either text above was said).
AgentOutcome close_chat(const ChatClosing& chat,
                        base::Result<agent::AgentRunOutput, agent::AgentRunError> run,
                        std::optional<session::AgentEndReason> end_reason, ChatLog& log,
                        const OutputSender& output);

}  // namespace tessaron::core::chat
