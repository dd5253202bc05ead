#pragma once

// The event lines of a chat: one agent event as an event line, the error line
// of a refused or failed chat, and the lines that report hook runs.
//
//   {"data":{"turn":1},"event":"turn_start","id":"7"}
//   {"event":"agent_start","id":null}
//   {"error":{"code":-2,"message":"missing params"},"id":"7"}
//   {"data":{"run":{...}},"event":"hook.started","id":"7"}
//
// Every object is a generic JSON object, so its keys come out sorted at every
// depth; the error line therefore puts "error" before "id", unlike a
// base::Response line.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "core/chat/output.h"
#include "core/hooks/runner.h"

namespace tessaron::core::chat {

// The event line of `event` for the chat request `id` (null when absent):
//   agent_start       no "data" member
//   agent_end         {"error": text|null, "reason": "completed"|...}
//   turn_start/_end   {"turn": n}
//   text_delta, thinking_delta   the fragment itself (a string, maybe "")
//   tool_call_start   {"tool_id"}
//   tool_use_start    {"name", "tool_id"}
//   tool_input_delta  {"partial_json", "tool_id"}
//   message_complete  the assistant message's JSON form
//   tool_start        {"id", "input", "name"}
//   tool_end, tool_update  {"id", "input", "name", "result"}
//   tool_blocked      {"id", "input", "name", "reason": text|null,
//                      "source": "explicit_human_deny"|"policy_deny"|null}
//   usage             the token usage's JSON form
//   compaction        {"compacted", "reason": "Threshold"|"Overflow", "recent"}
// Never fails.
nlohmann::json serialize_event(const std::optional<std::string>& id,
                               const agent::AgentEvent& event);

// The line of one hook run: "hook.started" or "hook.completed" with
// {"run": the run's summary}.
nlohmann::json hook_notification_line(const std::optional<std::string>& id,
                                      const hooks::HookRuntimeEvent& event);

// The notifier a chat hands to the hook runner: each event becomes one line
// on `output` (holding a copy of the sender). Safe to call from several
// threads at once.
hooks::HookNotifier make_hook_notifier(std::optional<std::string> id, OutputSender output);

}  // namespace tessaron::core::chat
