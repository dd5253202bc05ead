#pragma once

// One agent run: ask the model for the next reply, execute the tool calls it
// holds, feed their results back, and repeat until the model answers without
// tool calls, the turn budget is used up, the same calls come a third time in
// a row, a call is blocked, the run is cancelled or a model call fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/compaction_hooks.h"
#include "agent/event_sink.h"
#include "agent/run_environment.h"
#include "agent/tool_execution.h"
#include "agent/tool_offering.h"
#include "ai/message.h"
#include "ai/provider.h"
#include "base/result.h"

namespace tessaron::agent {

// Everything one run needs; moved into the run, which owns it until it ends.
struct AgentLoopConfig {
  // The model client; only its stream operation is used. Without one every
  // model call fails with "no model client configured".
  std::unique_ptr<ai::Provider> provider;
  // Sent with every request.
  std::string model;
  // The base system prompt, before tool guidelines and summary are added.
  std::string system_prompt;
  // The conversation so far, ending with the new user message.
  std::vector<ai::Message> messages;
  // Every tool the run may execute (null entries are ignored). Tools whose
  // `deferred` is true are offered only after tool search found them; of two
  // tools with one name, the later one is executed.
  ToolList tools;
  // Cancels the run and its tool calls; shared with the caller.
  std::stop_token cancel;
  // Receives every event of the run (see EventCallback).
  EventCallback on_event;
  // Called on the run's thread at the end of every turn that added messages
  // to the history (its accepted reply and, when its calls ran, their
  // results), with those messages in the order they were added, before the
  // turn's TurnEnd and before the next turn starts; the run waits for it.
  // Every message of the run's `added_messages` is handed over exactly once.
  // A chat stores its session here, turn by turn. Empty: nothing.
  std::function<void(std::span<const ai::Message>)> on_turn_messages;
  // Run before and after each tool call, in order.
  std::vector<PreToolHook> pre_tool_hooks;
  std::vector<PostToolHook> post_tool_hooks;
  // Absent: no compaction of any kind.
  std::optional<AgentCompactionConfig> compaction;
  // The turn budget.
  std::uint32_t max_turns = 64;
  // Lets a run that keeps making progress gain up to two extensions of 8
  // turns.
  bool enable_auto_extend_max_turns = false;
  // Passed as the thinking budget of every model request.
  std::optional<std::uint32_t> thinking_budget;
  // Clock, sleeper, diagnostics and temporary directory.
  RunEnvironment env;
};

// What a run that did not fail hands back.
struct AgentRunOutput {
  // The whole history: the input messages and every message the run added,
  // after compactions during the run only the kept messages and what
  // followed them.
  std::vector<ai::Message> history;
  // The messages the run itself added (accepted replies and tool-result
  // messages), in order, whether or not a compaction dropped them from
  // `history` since.
  std::vector<ai::Message> added_messages;
  // The summary in force at the end (the configured one when no compaction
  // cut anything); absent when there is none.
  std::optional<std::string> summary;
  // How many leading messages of the run's input history followed by
  // `added_messages` the summary covers (the configured compacted total is
  // no part of it).
  std::size_t covered_message_count = 0;
  // The configured compacted total plus every message compacted away during
  // the run.
  std::size_t compacted_message_total = 0;
};

// What a run whose model call failed for good hands back.
struct AgentRunError {
  // The model call's error text.
  std::string message;
  // The messages the run added before the failure (as in AgentRunOutput),
  // so that the tool calls already executed and their results are kept.
  std::vector<ai::Message> added_messages;
};

// Performs one run on the calling thread, which it blocks until the run
// ends; tool calls run on threads of their own (execute_tools_concurrently),
// joined before the turn goes on. A reply's tool-use ids are made unique
// over the reply and the history (ai::make_tool_use_ids_unique) before it
// is stored and shown in MessageComplete; the streaming events came earlier
// and carry the ids as the model sent them.
//
// Events are reported through `config.on_event`: AgentStart, then per turn a
// Compaction of a threshold compaction, TurnStart, the streaming events, a
// Compaction of an overflow recovery, MessageComplete and Usage, the tool
// events and TurnEnd, and finally exactly one AgentEnd.
//
// Ends with "completed", "max_turns" or "aborted" and hands back the output;
// a model call that failed for good (not through cancellation) ends with
// "error" and its text, which the failure value carries with the messages
// the run added.
base::Result<AgentRunOutput, AgentRunError> agent_loop(AgentLoopConfig config);

}  // namespace tessaron::agent
