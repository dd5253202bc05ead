#include "core/chat/chat_close.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/protocol.h"
#include "core/chat/events.h"

namespace tessaron::core::chat {

namespace {

constexpr std::string_view kLogTarget = "tessaron_cli_core::agent";

void send_event(const OutputSender& output, const std::optional<std::string>& id,
                agent::AgentEvent event) {
  send_json_line(output, serialize_event(id, event));
}

void store_messages(const ChatClosing& chat, const session::SessionStore& store,
                    const std::vector<ai::Message>& messages) {
  if (messages.empty()) return;
  if (auto appended = store.append_all(chat.session_id, messages); !appended) {
    base::log::warn(kLogTarget, "failed to persist chat messages",
                    {{"session_id", chat.session_id}, {"error", appended.error().text()}});
  }
}

void send_response(const ChatClosing& chat, session::AgentEndReason reason, nlohmann::json error,
                   nlohmann::json messages, const OutputSender& output) {
  nlohmann::json result = nlohmann::json::object();
  result["end_reason"] = session::agent_end_reason_text(reason);
  result["error"] = std::move(error);
  result["messages"] = std::move(messages);
  result["session_id"] = chat.session_id;
  output.send(base::Response::ok(chat.id, std::move(result)).to_line());
}

void close_failed(const ChatClosing& chat, agent::AgentRunError failure,
                  session::AgentEndReason reason, const session::SessionStore& store,
                  const OutputSender& output) {
  send_event(output, chat.id, agent::AgentEvent::AgentEnd{reason, failure.message});
  // What the run's tools already did stays in the session, so the next
  // chat neither repeats nor contradicts it.
  if (chat.persist_session) store_messages(chat, store, failure.added_messages);
  nlohmann::json line = nlohmann::json::object();
  line["data"] = {{"message", failure.message}, {"session_id", chat.session_id}};
  line["event"] = "error";
  line["id"] = id_json(chat.id);
  send_json_line(output, line);
  if (chat.is_start) {
    send_response(chat, reason, failure.message, nlohmann::json::array(), output);
  }
}

void close_completed(const ChatClosing& chat, agent::AgentRunOutput run,
                     session::AgentEndReason reason, const session::SessionStore& store,
                     const OutputSender& output) {
  std::optional<ai::AssistantMessage> fallback =
      maybe_append_final_reply_fallback(run.history, reason, chat.fallback);
  if (fallback) send_event(output, chat.id, agent::AgentEvent::MessageComplete{*fallback});
  send_event(output, chat.id, agent::AgentEvent::AgentEnd{reason, std::nullopt});

  if (chat.persist_session) {
    // The run's own messages, whatever a compaction left of them in the
    // history, then the fallback reply.
    std::vector<ai::Message> added = std::move(run.added_messages);
    if (fallback) added.emplace_back(std::move(*fallback));
    store_messages(chat, store, added);
    // The covered count indexes the input history followed by the added
    // messages; with the stored log as input that is the log itself.
    if (run.compacted_message_total > 0 && !chat.history_given && run.summary) {
      session::CompactionData record;
      record.summary = std::move(*run.summary);
      record.covered_message_count = run.covered_message_count;
      if (auto saved = store.save_compaction(chat.session_id, record); !saved) {
        base::log::warn(kLogTarget, "failed to save compaction summary",
                        {{"session_id", chat.session_id}, {"error", saved.error().text()}});
      }
    }
  }

  nlohmann::json line = nlohmann::json::object();
  line["data"] = {{"end_reason", session::agent_end_reason_text(reason)},
                  {"session_id", chat.session_id}};
  line["event"] = "done";
  line["id"] = id_json(chat.id);
  send_json_line(output, line);
  if (chat.is_start) {
    send_response(chat, reason, nullptr, ai::to_json(run.history), output);
  }
}

}  // namespace

void close_chat(const ChatClosing& chat,
                base::Result<agent::AgentRunOutput, agent::AgentRunError> run,
                std::optional<session::AgentEndReason> end_reason,
                const session::SessionStore& store, const OutputSender& output) {
  if (!run) {
    close_failed(chat, std::move(run).error(), end_reason.value_or(session::AgentEndReason::kError),
                 store, output);
    return;
  }
  close_completed(chat, std::move(run).value(),
                  end_reason.value_or(session::AgentEndReason::kCompleted), store, output);
}

}  // namespace tessaron::core::chat
