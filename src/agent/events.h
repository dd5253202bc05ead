#pragma once

// What a running agent loop reports to its caller, one event at a time, and
// what a before-tool hook answers for one tool call. Both live in memory
// only; the chat layer writes events as lines of its own shape.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ai/message.h"
#include "compaction/compaction_config.h"
#include "session/types.h"
#include "tools/tool_result.h"

namespace tessaron::agent {

// Why the history was compacted (the compaction engine's own reason).
using compaction::compaction_reason_from_text;
using compaction::compaction_reason_text;
using compaction::CompactionReason;

// Who blocked a tool call: the user refused it, or a rule or hook did.
enum class ToolBlockSource { ExplicitHumanDeny, PolicyDeny };

// The text form of `source`: "explicit_human_deny" or "policy_deny".
std::string_view tool_block_source_text(ToolBlockSource source);
// The source named by exactly `text`, or nullopt.
std::optional<ToolBlockSource> tool_block_source_from_text(std::string_view text);

// The answer of one before-tool hook for one tool call.
struct PreToolUseResult {
  // True: the call is not executed.
  bool blocked = false;
  // Why the call was blocked; absent when no reason was given.
  std::optional<std::string> reason;
  // Arguments that replace the call's own; absent to keep them. Applies also
  // when the call is not blocked.
  std::optional<nlohmann::json> updated_input;
  // Who blocked the call; absent when no source is named.
  std::optional<ToolBlockSource> source;

  bool operator==(const PreToolUseResult&) const = default;
};

// One event of an agent run. The form is held in `value`; each form converts
// implicitly:
//
//   AgentEvent e = AgentEvent::TurnStart{1};
//   if (auto* end = std::get_if<AgentEvent::AgentEnd>(&e.value)) ...
//
// An event owns all its texts, values and results; it is handed over by value
// and the receiver may keep it. The tool events carry the call's identifier
// (the `id` of its "tool_use" block), the tool's name and the call's arguments
// first; the streaming deltas carry the identifier as `tool_call_id`.
struct AgentEvent {
  // The run has begun.
  struct AgentStart {
    bool operator==(const AgentStart&) const = default;
  };
  // The run is over; `error` carries the failure text of a run that ended
  // with kError.
  struct AgentEnd {
    session::AgentEndReason reason = session::AgentEndReason::kCompleted;
    std::optional<std::string> error;
    bool operator==(const AgentEnd&) const = default;
  };
  // A model turn with this number begins.
  struct TurnStart {
    std::uint32_t turn = 0;
    bool operator==(const TurnStart&) const = default;
  };
  // The turn with this number is over.
  struct TurnEnd {
    std::uint32_t turn = 0;
    bool operator==(const TurnEnd&) const = default;
  };
  // A piece of answer text, as it streams in.
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  // A piece of reasoning text, as it streams in.
  struct ThinkingDelta {
    std::string text;
    bool operator==(const ThinkingDelta&) const = default;
  };
  // The model has begun a tool call; only its identifier is known yet.
  struct ToolCallStart {
    std::string tool_call_id;
    bool operator==(const ToolCallStart&) const = default;
  };
  // The tool call's identifier and the tool's name.
  struct ToolUseStart {
    std::string tool_call_id;
    std::string name;
    bool operator==(const ToolUseStart&) const = default;
  };
  // A fragment of the call's JSON arguments, to be appended to the earlier
  // fragments with the same identifier.
  struct ToolInputDelta {
    std::string tool_call_id;
    std::string partial_json;
    bool operator==(const ToolInputDelta&) const = default;
  };
  // The model's complete reply of this turn.
  struct MessageComplete {
    ai::AssistantMessage message;
    bool operator==(const MessageComplete&) const = default;
  };
  // A tool call is about to be executed with these arguments.
  struct ToolStart {
    std::string id;
    std::string name;
    nlohmann::json input;
    bool operator==(const ToolStart&) const = default;
  };
  // The tool call has finished with this result.
  struct ToolEnd {
    std::string id;
    std::string name;
    nlohmann::json input;
    tools::ToolResult result;
    bool operator==(const ToolEnd&) const = default;
  };
  // A running tool reported progress; `result` is the report it handed to its
  // progress callback.
  struct ToolUpdate {
    std::string id;
    std::string name;
    nlohmann::json input;
    tools::ToolResult result;
    bool operator==(const ToolUpdate&) const = default;
  };
  // A before-tool hook blocked the call, which was not executed. Both
  // `reason` and `source` may be absent.
  struct ToolBlocked {
    std::string id;
    std::string name;
    nlohmann::json input;
    std::optional<std::string> reason;
    std::optional<ToolBlockSource> source;
    bool operator==(const ToolBlocked&) const = default;
  };
  // Token counts reported for a model call.
  struct Usage {
    ai::TokenUsage usage;
    bool operator==(const Usage&) const = default;
  };
  // The history was compacted: `compacted` messages were replaced by a
  // summary and `recent` messages were kept.
  struct Compaction {
    CompactionReason reason = CompactionReason::kThreshold;
    std::uint64_t compacted = 0;
    std::uint64_t recent = 0;
    bool operator==(const Compaction&) const = default;
  };

  std::variant<AgentStart, AgentEnd, TurnStart, TurnEnd, TextDelta, ThinkingDelta, ToolCallStart,
               ToolUseStart, ToolInputDelta, MessageComplete, ToolStart, ToolEnd, ToolUpdate,
               ToolBlocked, Usage, Compaction>
      value;

  AgentEvent() = default;
  template <class Form, class = std::enable_if_t<std::is_constructible_v<decltype(value), Form&&> &&
                                                 !std::is_same_v<std::decay_t<Form>, AgentEvent>>>
  AgentEvent(Form&& form)
      : value(std::forward<Form>(form)) {}  // NOLINT(google-explicit-constructor)

  bool operator==(const AgentEvent&) const = default;
};

}  // namespace tessaron::agent
