/*
 * Turns agent events and hook runs into the JSON lines a chat client reads. serialize_event lets
 * name_and_data pick a name and payload by the event's variant alternative, then wraps them with
 * the chat request's id. Hook events go through hook_notification_line, and make_hook_notifier
 * ties that to an output so that a hook runner can report by itself. Building a line keeps no
 * state; sending happens only in the notifier's closure.
 */
#include "core/chat/events.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "ai/message.h"
#include "session/types.h"
#include "tools/tool_result.h"

namespace tessaron::core::chat {

namespace {

using agent::AgentEvent;
using nlohmann::json;

// Gives null for an absent value, so the key stays in the object and readers need not test for it.
template <class T>
json optional_text(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The "id" here names the tool call; the chat request's id sits one level up, on the line itself.
json tool_call_data(const std::string& id, const std::string& name, const json& input) {
  return json{{"id", id}, {"input", input}, {"name", name}};
}

// The event name and, except for agent_start, the data of one event.
std::pair<const char*, std::optional<json>> name_and_data(const AgentEvent& event) {
  // if constexpr compiles just the branch that fits each alternative, so a branch may use fields
  // other forms lack. The return type is spelled out because it cannot be deduced from braced
  // returns.
  return std::visit(
      [](const auto& form) -> std::pair<const char*, std::optional<json>> {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, AgentEvent::AgentStart>) {
          // nullopt, not a JSON null: serialize_event then leaves "data" out altogether.
          return {"agent_start", std::nullopt};
        } else if constexpr (std::is_same_v<Form, AgentEvent::AgentEnd>) {
          return {"agent_end", json{{"error", optional_text(form.error)},
                                    {"reason", session::agent_end_reason_text(form.reason)}}};
        } else if constexpr (std::is_same_v<Form, AgentEvent::TurnStart>) {
          return {"turn_start", json{{"turn", form.turn}}};
        } else if constexpr (std::is_same_v<Form, AgentEvent::TurnEnd>) {
          return {"turn_end", json{{"turn", form.turn}}};
        } else if constexpr (std::is_same_v<Form, AgentEvent::TextDelta>) {
          // Parentheses matter: with braces, nlohmann may build a one-element array instead of a
          // string.
          return {"text_delta", json(form.text)};
        } else if constexpr (std::is_same_v<Form, AgentEvent::ThinkingDelta>) {
          return {"thinking_delta", json(form.text)};
        } else if constexpr (std::is_same_v<Form, AgentEvent::ToolCallStart>) {
          return {"tool_call_start", json{{"tool_id", form.tool_call_id}}};
        } else if constexpr (std::is_same_v<Form, AgentEvent::ToolUseStart>) {
          return {"tool_use_start", json{{"name", form.name}, {"tool_id", form.tool_call_id}}};
        } else if constexpr (std::is_same_v<Form, AgentEvent::ToolInputDelta>) {
          return {"tool_input_delta",
                  json{{"partial_json", form.partial_json}, {"tool_id", form.tool_call_id}}};
        } else if constexpr (std::is_same_v<Form, AgentEvent::MessageComplete>) {
          return {"message_complete", ai::to_json(form.message)};
        } else if constexpr (std::is_same_v<Form, AgentEvent::ToolStart>) {
          return {"tool_start", tool_call_data(form.id, form.name, form.input)};
        } else if constexpr (std::is_same_v<Form, AgentEvent::ToolEnd> ||
                             std::is_same_v<Form, AgentEvent::ToolUpdate>) {
          // tool_end and tool_update share one payload shape, so the event name alone tells an
          // interim result from the last one.
          json data = tool_call_data(form.id, form.name, form.input);
          data["result"] = tools::to_json(form.result);
          return {std::is_same_v<Form, AgentEvent::ToolEnd> ? "tool_end" : "tool_update",
                  std::move(data)};
        } else if constexpr (std::is_same_v<Form, AgentEvent::ToolBlocked>) {
          json data = tool_call_data(form.id, form.name, form.input);
          data["reason"] = optional_text(form.reason);
          data["source"] =
              form.source ? json(agent::tool_block_source_text(*form.source)) : json(nullptr);
          return {"tool_blocked", std::move(data)};
        } else if constexpr (std::is_same_v<Form, AgentEvent::Usage>) {
          return {"usage", ai::to_json(form.usage)};
        } else {
          // A newly added alternative without a branch fails to compile here instead of being sent
          // as a compaction.
          static_assert(std::is_same_v<Form, AgentEvent::Compaction>);
          return {"compaction", json{{"compacted", form.compacted},
                                     {"reason", agent::compaction_reason_text(form.reason)},
                                     {"recent", form.recent}}};
        }
      },
      event.value);
}

}  // namespace

json serialize_event(const std::optional<std::string>& id, const AgentEvent& event) {
  auto [name, data] = name_and_data(event);
  json line = json::object();
  if (data) line["data"] = std::move(*data);
  line["event"] = name;
  line["id"] = id_json(id);
  return line;
}

json hook_notification_line(const std::optional<std::string>& id,
                            const hooks::HookRuntimeEvent& event) {
  // Any kind other than kStarted is reported as completed.
  const char* name =
      event.kind == hooks::HookRuntimeEvent::Kind::kStarted ? "hook.started" : "hook.completed";
  return json{
      {"data", json{{"run", hooks::to_json(event.run)}}}, {"event", name}, {"id", id_json(id)}};
}

hooks::HookNotifier make_hook_notifier(std::optional<std::string> id, OutputSender output) {
  // The closure owns its id and its sender, so it does not depend on the caller's variables after
  // this returns.
  return [id = std::move(id), output = std::move(output)](const hooks::HookRuntimeEvent& event) {
    send_json_line(output, hook_notification_line(id, event));
  };
}

}  // namespace tessaron::core::chat
