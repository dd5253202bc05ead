#pragma once

// How an agent run uses the compaction engine: the settings it passes, the
// threshold test after each accepted reply, a compaction run and the
// installation of its result into the run, and the bookkeeping of the summary
// in force and of how many messages it covers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_sink.h"
#include "agent/events.h"
#include "agent/tool_offering.h"
#include "ai/message.h"
#include "base/result.h"
#include "compaction/compact.h"
#include "compaction/compaction_config.h"

namespace tessaron::agent {

// The compaction settings of a run.
struct AgentCompactionConfig {
  // The summary stored by an earlier compaction of this conversation.
  std::optional<std::string> summary;
  // How many leading messages of the run's input history `summary` covers;
  // read only with a summary.
  std::size_t covered_message_count = 0;
  // Writes summaries; shared with whoever else uses it.
  std::shared_ptr<compaction::SummaryGenerator> summary_generator;
  // Start value of the run's count of compacted messages.
  std::size_t compacted_message_total = 0;
  // The model's context size in tokens.
  std::uint32_t context_window = 0;
  // Tokens kept free below the context size.
  std::uint32_t reserve_tokens = 16384;
  // Estimated tokens of recent messages kept verbatim.
  std::uint32_t keep_recent_tokens = 20000;
  // Enables the threshold test.
  bool enabled = true;
};

// The summary in force during a run and what it covers.
//
// `covered` counts leading messages of the run's *current* history (the
// count handed to the next compaction); `compacted_total` counts the messages
// compacted away so far, starting from the configured total, and
// `compacted_in_run` those compacted away by this run alone. In terms of the
// run's input history followed by its added messages the summary covers
// compacted_in_run + covered messages.
struct SummaryCoverage {
  std::optional<std::string> summary;
  std::size_t covered = 0;
  std::size_t compacted_total = 0;
  std::size_t compacted_in_run = 0;

  // The start state for `config` (none: no summary, nothing compacted).
  static SummaryCoverage from_config(const std::optional<AgentCompactionConfig>& config);

  // compacted_in_run + covered.
  std::size_t covered_in_input() const { return compacted_in_run + covered; }

  // Records a compaction that cut `cut` leading messages and left `summary`
  // in force. With cut 0 nothing changes. Otherwise, when the previous
  // summary was not blank and covered at least `cut` messages (it was
  // reused), its coverage shrinks by `cut`; else the new summary covers
  // nothing of the remaining history. Both totals grow by `cut`.
  void record(std::size_t cut, std::string summary);
};

// The engine's settings for `config`: trimming 2, 4000 and 200, the rest
// taken over.
compaction::CompactionConfig make_compaction_config(const AgentCompactionConfig& config);

// Compacts `history` with the base prompt and the current summary (with its
// coverage of the current history). Fails as compaction::compact does (a
// blank summary included). `stop` reaches the summary generator.
base::Result<compaction::CompactionResult> run_compaction(std::span<const ai::Message> history,
                                                          std::string_view base_prompt,
                                                          const SummaryCoverage& coverage,
                                                          const AgentCompactionConfig& config,
                                                          CompactionReason reason,
                                                          std::stop_token stop);

// True when the threshold test of the engine says the history is due for
// compaction (with the reply's usage when it has one).
bool check_compaction_threshold(std::span<const ai::Message> history,
                                const AgentCompactionConfig& config,
                                const std::optional<ai::TokenUsage>& usage);

// The parts of a run that a compaction replaces or reads. Borrowed.
struct CompactionTarget {
  std::vector<ai::Message>& history;
  std::string& system_prompt;
  std::string_view base_prompt;
  const ToolList& offered_tools;
  SummaryCoverage& coverage;
  const EventSink& events;
};

// Installs `result`: updates the coverage, rebuilds the system prompt from
// the base prompt and the offered tools (with the result's summary injected
// when it is not empty; the result's own prompt is not used), replaces the
// history by the kept messages and emits Compaction (reason, compacted count,
// kept count), also for a cut of 0.
void apply_compaction_result(compaction::CompactionResult result, CompactionTarget& target,
                             CompactionReason reason);

}  // namespace tessaron::agent
