/*
 * Carries a run's compaction state from one call of the engine to the next. The stored settings
 * seed a SummaryCoverage, which run_compaction hands to the engine as the previous summary;
 * apply_compaction_result then writes the outcome back into that coverage, the system prompt and
 * the history. These three must change together, because covered counts messages from the front of
 * the current history.
 */
#include "agent/compaction_hooks.h"

#include <utility>

#include "agent/tool_offering.h"
#include "base/text.h"
#include "compaction/summary_section.h"
#include "compaction/threshold.h"

namespace tessaron::agent {
SummaryCoverage SummaryCoverage::from_config(const std::optional<AgentCompactionConfig>& config) {
  SummaryCoverage coverage;
  if (!config) return coverage;
  coverage.compacted_total = config->compacted_message_total;
  if (config->summary) {
    coverage.summary = config->summary;
    coverage.covered = config->covered_message_count;
  }
  return coverage;
}

void SummaryCoverage::record(std::size_t cut, std::string new_summary) {
  if (cut == 0) return;
  // Evaluated while summary and covered still hold the old state, which the lines below overwrite.
  // With covered 10 and cut 4, 6 covered messages remain at the front of the history; with covered
  // 3 and cut 4 the count becomes 0, so the unsigned subtraction cannot wrap.
  const bool reused = summary && !base::trim_unicode(*summary).empty() && covered >= cut;
  covered = reused ? covered - cut : 0;
  compacted_total += cut;
  compacted_in_run += cut;
  summary = std::move(new_summary);
}

compaction::CompactionConfig make_compaction_config(const AgentCompactionConfig& config) {
  compaction::CompactionConfig engine;
  engine.summary_generator = config.summary_generator;
  engine.trim_recent_turns = 2;
  engine.trim_threshold = 4000;
  engine.trim_preview_chars = 200;
  engine.context_window = config.context_window;
  engine.reserve_tokens = config.reserve_tokens;
  engine.keep_recent_tokens = config.keep_recent_tokens;
  engine.enabled = config.enabled;
  return engine;
}

base::Result<compaction::CompactionResult> run_compaction(std::span<const ai::Message> history,
                                                          std::string_view base_prompt,
                                                          const SummaryCoverage& coverage,
                                                          const AgentCompactionConfig& config,
                                                          CompactionReason reason,
                                                          std::stop_token stop) {
  std::optional<compaction::PreviousSummary> previous;
  if (coverage.summary) previous = compaction::PreviousSummary{*coverage.summary, coverage.covered};
  return compaction::compact(history, base_prompt, previous, make_compaction_config(config), reason,
                             std::move(stop));
}

bool check_compaction_threshold(std::span<const ai::Message> history,
                                const AgentCompactionConfig& config,
                                const std::optional<ai::TokenUsage>& usage) {
  return compaction::check_threshold(history, make_compaction_config(config), usage);
}

void apply_compaction_result(compaction::CompactionResult result, CompactionTarget& target,
                             CompactionReason reason) {
  // Built before recent_messages is moved into the history below, since its size need not be the
  // kept count after that.
  AgentEvent::Compaction event{reason, result.compacted_message_count,
                               result.recent_messages.size()};
  target.coverage.record(result.compacted_message_count, result.summary);
  // Starts again from the base prompt, so a summary injected by an earlier compaction does not
  // stay beside the new one.
  target.system_prompt = build_system_prompt(target.base_prompt, target.offered_tools);
  if (!result.summary.empty()) {
    target.system_prompt =
        compaction::inject_summary_into_prompt(target.system_prompt, result.summary);
  }
  target.history = std::move(result.recent_messages);
  target.events.emit(std::move(event));
}

}  // namespace tessaron::agent
