/*
 * Turns a context overflow into one compaction and one repeated call instead of a failed turn.
 * Both public functions go through call_with_recovery and differ only in whether the history is
 * sent as it stands or through a function that derives the messages from it. The order is fixed:
 * call, compact, install the result into the target, call again.
 */
#include "agent/overflow_recovery.h"

#include <functional>
#include <string>
#include <utility>

#include "agent/turn_rules.h"
#include "compaction/context_overflow.h"

namespace tessaron::agent {
namespace {

using MessagesOf = std::function<std::vector<ai::Message>(const std::vector<ai::Message>&)>;

base::Result<ai::AssistantMessage> call_with_recovery(
    const ModelCall& call, CompactionTarget& target,
    const std::optional<AgentCompactionConfig>& compaction, const MessagesOf* messages_of) {
  // Reads the target by reference at each call, so the second call sends the prompt and history
  // that compaction installed.
  auto attempt = [&]() {
    if (messages_of == nullptr) {
      return stream_llm_response(call, target.system_prompt, target.history);
    }
    return stream_llm_response(call, target.system_prompt, (*messages_of)(target.history));
  };
  base::Result<ai::AssistantMessage, ModelCallFailure> reply = attempt();
  if (reply) return std::move(*reply);
  const std::optional<ai::LlmError>& error = reply.error().error;
  // A cancelled run or a bad tool schema carries no error and so never triggers a compaction.
  if (!compaction || !error || !compaction::is_context_overflow_error(*error)) {
    return base::Err(std::move(reply).error().text);
  }

  base::Result<compaction::CompactionResult> compacted =
      run_compaction(target.history, target.base_prompt, target.coverage, *compaction,
                     CompactionReason::kOverflow, call.cancel);
  if (!compacted) {
    return base::Err("Context overflow and compaction failed: " + compacted.error());
  }
  // Must come before the second attempt, which would otherwise send the same oversize request.
  apply_compaction_result(std::move(*compacted), target, CompactionReason::kOverflow);
  base::Result<ai::AssistantMessage, ModelCallFailure> again = attempt();
  if (!again) return base::Err(std::move(again).error().text);
  return std::move(*again);
}

}  // namespace

base::Result<ai::AssistantMessage> call_llm_with_overflow_recovery(
    const ModelCall& call, CompactionTarget& target,
    const std::optional<AgentCompactionConfig>& compaction) {
  return call_with_recovery(call, target, compaction, nullptr);
}

base::Result<ai::AssistantMessage> call_final_reply_retry_with_overflow_recovery(
    const ModelCall& call, CompactionTarget& target,
    const std::optional<AgentCompactionConfig>& compaction, std::string_view instruction) {
  // Holds only a view of the instruction, which suffices because the function is not used after
  // this call returns.
  const MessagesOf with_instruction = [instruction](const std::vector<ai::Message>& history) {
    return final_reply_retry_messages(history, instruction);
  };
  return call_with_recovery(call, target, compaction, &with_instruction);
}

}  // namespace tessaron::agent
