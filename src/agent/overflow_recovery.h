#pragma once

// The model call of a turn with one recovery from a context overflow: when
// the provider rejects the request as too large for the model's context and
// the run has compaction settings, the history is compacted once and the call
// made once more.

#include <optional>
#include <string_view>
#include <vector>

#include "agent/compaction_hooks.h"
#include "agent/model_turn.h"
#include "ai/message.h"
#include "base/result.h"

namespace tessaron::agent {

// An ordinary turn: stream_llm_response with the run's prompt and history.
// When it fails with a context overflow (is_context_overflow_error: the
// server's error answer, never text quoted from a success body) and
// `compaction` is present, the history is compacted (reason Overflow) and,
// on success, the result installed into `target` (history, prompt,
// coverage; the Compaction event is emitted) and the call made again with
// the new prompt and history; its outcome is final. A failed compaction
// gives "Context overflow and compaction failed: {error}".
// The run's token reaches the summary generator.
base::Result<ai::AssistantMessage> call_llm_with_overflow_recovery(
    const ModelCall& call, CompactionTarget& target,
    const std::optional<AgentCompactionConfig>& compaction);

// The same for the turn after a rejected empty reply: the messages sent are
// final_reply_retry_messages(history, instruction), built again from the
// compacted history after a recovery so that the instruction stays last. The
// run's history never receives the instruction.
base::Result<ai::AssistantMessage> call_final_reply_retry_with_overflow_recovery(
    const ModelCall& call, CompactionTarget& target,
    const std::optional<AgentCompactionConfig>& compaction, std::string_view instruction);

}  // namespace tessaron::agent
