/*
 * Ends a chat turn by storing what the run left unwritten and then queuing the closing lines on
 * the output. close_chat picks a branch by whether the run returned or failed. Both branches write
 * through the ChatLog first, because the agent_end event they send next carries the text of a
 * store failure. The answering callback runs after that event and before the final "done" or
 * "error" line, and a start request gets its response last.
 */
#include "core/chat/chat_close.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/protocol.h"
#include "core/chat/events.h"

namespace tessaron::core::chat {

namespace {

void send_event(const OutputSender& output, const std::optional<std::string>& id,
                agent::AgentEvent event) {
  send_json_line(output, serialize_event(id, event));
}

// Adds no separator, so any space or colon before the store's text has to be part of `what`.
std::string store_failure_text(std::string_view what, const session::SessionError& error) {
  std::string text(what);
  text += error.text();
  return text;
}

// The response is an ok one even for a failed run; the host learns of the failure from the
// result's `error` member, which is null when nothing went wrong.
void send_response(const ChatClosing& chat, session::AgentEndReason reason, nlohmann::json error,
                   nlohmann::json messages, const OutputSender& output) {
  nlohmann::json result = nlohmann::json::object();
  result["end_reason"] = session::agent_end_reason_text(reason);
  result["error"] = std::move(error);
  result["messages"] = std::move(messages);
  result["session_id"] = chat.session_id;
  output.send(base::Response::ok(chat.id, std::move(result)).to_line());
}

// One message serves agent_end, the "error" line and the response, so a store failure is joined to
// it before any of them is sent. A run that failed with "timed out" reads "timed out; " followed
// by the store's text.
AgentOutcome close_failed(const ChatClosing& chat, agent::AgentRunError failure,
                          session::AgentEndReason reason, ChatLog& log,
                          const OutputSender& output) {
  AgentOutcome outcome;
  // What the run's tools already did stays in the session, so the next
  // chat neither repeats nor contradicts it.
  std::string message = std::move(failure.message);
  // No extra message is passed: a failed run gets no fallback reply.
  if (auto not_stored = log.finish(failure.added_messages, std::nullopt)) {
    outcome.not_stored = true;
    message += "; ";
    message += store_failure_text(kMessagesNotStored, *not_stored);
  }
  send_event(output, chat.id, agent::AgentEvent::AgentEnd{reason, message});
  before_answer(chat.answering);
  nlohmann::json line = nlohmann::json::object();
  line["data"] = {{"message", message}, {"session_id", chat.session_id}};
  line["event"] = "error";
  line["id"] = id_json(chat.id);
  send_json_line(output, line);
  if (chat.is_start) send_response(chat, reason, message, nlohmann::json::array(), output);
  return outcome;
}

AgentOutcome close_completed(const ChatClosing& chat, agent::AgentRunOutput run,
                             session::AgentEndReason reason, ChatLog& log,
                             const OutputSender& output) {
  // Settled before the log is finished, since the reply must land in the same append as the
  // remaining messages.
  std::optional<ai::AssistantMessage> fallback =
      maybe_append_final_reply_fallback(run.history, reason, chat.fallback);
  // The event takes a copy, as the reply itself is moved into `extra` below.
  if (fallback) send_event(output, chat.id, agent::AgentEvent::MessageComplete{*fallback});

  // The run's own messages, whatever a compaction left of them in the
  // history, then the fallback reply.
  std::optional<std::string> error;
  std::optional<ai::Message> extra;
  if (fallback) extra.emplace(std::move(*fallback));
  // A value here is the failure. The compaction record is tried only when there is none.
  if (auto not_stored = log.finish(run.added_messages, extra)) {
    error = store_failure_text(kMessagesNotStored, *not_stored);
  } else if (run.compacted_message_total > 0 && !chat.history_given && run.summary) {
    // The covered count indexes the input history followed by the added
    // messages; with the stored log as input that is the log itself.
    session::CompactionData record;
    record.summary = std::move(*run.summary);
    // With 10 input messages and 4 added ones, a count of 12 covers the whole input and the first
    // 2 added.
    record.covered_message_count = run.covered_message_count;
    if (auto not_saved = log.save_compaction(record)) {
      error = store_failure_text(kSummaryNotStored, *not_saved);
    }
  }
  // `error` holds nothing but store failures here, so its presence alone is the flag.
  const AgentOutcome outcome{.not_stored = error.has_value()};
  send_event(output, chat.id, agent::AgentEvent::AgentEnd{reason, error});

  before_answer(chat.answering);
  nlohmann::json line = nlohmann::json::object();
  line["data"] = {{"end_reason", session::agent_end_reason_text(reason)},
                  {"session_id", chat.session_id}};
  line["event"] = "done";
  line["id"] = id_json(chat.id);
  send_json_line(output, line);
  if (chat.is_start) {
    send_response(chat, reason, error ? nlohmann::json(*error) : nlohmann::json(nullptr),
                  ai::to_json(run.history), output);
  }
  return outcome;
}

}  // namespace

// A given `end_reason` wins in both branches; without one, a failed run ends as kError and a
// returned one as kCompleted.
AgentOutcome close_chat(const ChatClosing& chat,
                        base::Result<agent::AgentRunOutput, agent::AgentRunError> run,
                        std::optional<session::AgentEndReason> end_reason, ChatLog& log,
                        const OutputSender& output) {
  if (!run) {
    return close_failed(chat, std::move(run).error(),
                        end_reason.value_or(session::AgentEndReason::kError), log, output);
  }
  return close_completed(chat, std::move(run).value(),
                         end_reason.value_or(session::AgentEndReason::kCompleted), log, output);
}

}  // namespace tessaron::core::chat
