/*
 * Drives the conversation between the model and the tools for one run, held in a single object
 * that lives as long as the call. Each pass of the loop checks for cancellation and budget,
 * compacts if the last accepted reply asked for it, calls the model and hands the reply to a step
 * that stores it, runs its tools and decides whether to go on. That step steers the next pass
 * through shared fields: a pending instruction, a pending compaction, the turn limit and the
 * repeat count. Added messages are kept apart from the history, because compaction may shorten the
 * latter.
 */
#include "agent/agent_loop.h"

#include <deque>
#include <limits>
#include <utility>

#include "agent/overflow_recovery.h"
#include "agent/tool_results.h"
#include "agent/turn_rules.h"
#include "ai/tool_pairing.h"
#include "base/text.h"
#include "compaction/summary_section.h"

namespace tessaron::agent {
namespace {

using session::AgentEndReason;

// With a budget of 64, the limit grows to 72 and then 80; the total is then 16 and no further step
// is granted.
constexpr std::uint32_t kExtensionStep = 8;
constexpr std::uint32_t kMaxExtension = 16;
constexpr std::size_t kProgressWindow = 3;
// A third consecutive turn with the same signature ends the run.
constexpr std::uint32_t kMaxRepeats = 2;

// Clamps instead of wrapping: 4294967290 plus 8 gives 4294967295, where plain addition would give
// 2 and end the run at once.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

// The state of one run.
class Run {
 public:
  // Moves the callback and messages out of config_, so later code must use events_ and history_
  // instead.
  explicit Run(AgentLoopConfig config)
      : config_(std::move(config)),
        events_(std::move(config_.on_event)),
        history_(std::move(config_.messages)),
        coverage_(SummaryCoverage::from_config(config_.compaction)) {
    for (auto& tool : config_.tools) {
      if (!tool) continue;
      std::string name = tool->name();
      if (tool->deferred()) {
        deferred_[name] = tool;
      } else {
        offered_.push_back(tool);
      }
      // Deferred tools are entered here too, so a call to one can be executed once it has been
      // discovered.
      executable_[std::move(name)] = tool;
    }
    system_prompt_ = build_system_prompt(config_.system_prompt, offered_);
    // A summary of nothing but whitespace is left out of the prompt.
    if (coverage_.summary && !base::trim_unicode(*coverage_.summary).empty()) {
      system_prompt_ = compaction::inject_summary_into_prompt(system_prompt_, *coverage_.summary);
    }
    turn_limit_ = config_.max_turns;
  }

  base::Result<AgentRunOutput, AgentRunError> run() {
    events_.emit(AgentEvent::AgentStart{});
    for (;;) {
      if (config_.cancel.stop_requested()) return finish(AgentEndReason::kAborted);
      // A pending instruction outranks the budget: if turn 64 of 64 gives an empty final reply,
      // turn 65 still runs to ask again. A budget of 0 ends here before any model call.
      if (turn_ >= turn_limit_ && !pending_instruction_) return finish(AgentEndReason::kMaxTurns);
      if (threshold_pending_) {
        maybe_run_threshold_compaction();
        threshold_pending_ = false;
      }
      turn_ = saturating_add(turn_, 1);
      events_.emit(AgentEvent::TurnStart{turn_});

      std::optional<std::string> instruction = std::move(pending_instruction_);
      // A moved-from optional still counts as holding a value, so without this reset the limit
      // check above would be bypassed on later turns.
      pending_instruction_.reset();
      std::vector<nlohmann::json> schemas;
      // A final-reply retry sends no tool schemas.
      if (!instruction) {
        schemas = build_tool_schemas(build_turn_visible_tools(offered_, deferred_, discovered_));
      }
      base::Result<ai::AssistantMessage> reply = call_model(schemas, instruction);
      if (!reply) {
        // A call that failed after cancellation was requested counts as an abort, not an error.
        if (config_.cancel.stop_requested()) return finish(AgentEndReason::kAborted);
        events_.emit(AgentEvent::AgentEnd{AgentEndReason::kError, reply.error()});
        return base::Err(AgentRunError{std::move(reply).error(), std::move(added_)});
      }

      std::optional<AgentEndReason> end = handle_reply(std::move(*reply));
      report_turn_messages();
      events_.emit(AgentEvent::TurnEnd{turn_});
      if (end) return finish(*end);
    }
  }

 private:
  CompactionTarget compaction_target() {
    return CompactionTarget{history_, system_prompt_, config_.system_prompt,
                            offered_, coverage_,      events_};
  }

  // Compacts from the configured prompt rather than system_prompt_, which may already carry an
  // earlier summary.
  void maybe_run_threshold_compaction() {
    if (!config_.compaction) return;
    base::Result<compaction::CompactionResult> result =
        run_compaction(history_, config_.system_prompt, coverage_, *config_.compaction,
                       CompactionReason::kThreshold, config_.cancel);
    // A failed threshold compaction leaves everything as it was; the test
    // runs again after the next accepted reply.
    if (!result) return;
    CompactionTarget target = compaction_target();
    apply_compaction_result(std::move(*result), target, CompactionReason::kThreshold);
  }

  base::Result<ai::AssistantMessage> call_model(const std::vector<nlohmann::json>& schemas,
                                                const std::optional<std::string>& instruction) {
    if (!config_.provider) return base::Err("no model client configured");
    const ModelCall call{*config_.provider, config_.model,           schemas,    config_.cancel,
                         events_,           config_.thinking_budget, config_.env};
    CompactionTarget target = compaction_target();
    if (instruction) {
      return call_final_reply_retry_with_overflow_recovery(call, target, config_.compaction,
                                                           *instruction);
    }
    return call_llm_with_overflow_recovery(call, target, config_.compaction);
  }

  // The copy into added_ comes first, since the second line moves the message away.
  void append(ai::Message message) {
    added_.push_back(message);
    history_.push_back(std::move(message));
  }

  // Hands the messages this turn added to the caller.
  void report_turn_messages() {
    // If two messages were reported before and two more were added, the span starts at index 2.
    // The mark advances even without a callback.
    if (reported_ == added_.size()) return;
    if (config_.on_turn_messages) {
      config_.on_turn_messages(std::span<const ai::Message>(added_).subspan(reported_));
    }
    reported_ = added_.size();
  }

  // Steps after an accepted model call, up to the turn's end. Returns the end
  // reason when the run ends with this turn.
  std::optional<AgentEndReason> handle_reply(ai::AssistantMessage reply) {
    merge_pending_final_reply_prefix(reply, pending_prefix_);

    // The rejected reply is not stored, so this turn reports no messages; its content is kept as a
    // prefix for the next reply. The turn still counts, and empty_retries_ is not reset during the
    // run.
    if (should_retry_empty_final_reply(reply, empty_retries_)) {
      if (reply.usage) events_.emit(AgentEvent::Usage{*reply.usage});
      ++empty_retries_;
      pending_instruction_ = std::string(kFinalReplyInstruction);
      pending_prefix_ = std::move(reply.content);
      return std::nullopt;
    }

    // Before the reply is stored or shown: the calls and their results then
    // carry the same unique ids everywhere.
    ai::make_tool_use_ids_unique(reply, history_);
    // Copied out because the reply is moved into the event before usage is needed.
    const std::optional<ai::TokenUsage> usage = reply.usage;
    std::vector<tools::ToolCall> calls = tool_calls_of(reply);
    append(ai::Message(reply));
    events_.emit(AgentEvent::MessageComplete{std::move(reply)});
    if (usage) events_.emit(AgentEvent::Usage{*usage});
    // Only sets a flag here; compaction waits for the next turn, when the results of this reply's
    // calls are in the history as well.
    if (config_.compaction && config_.compaction->enabled) {
      threshold_pending_ = check_compaction_threshold(history_, *config_.compaction, usage);
    }

    if (calls.empty()) return AgentEndReason::kCompleted;

    std::string signature = build_tool_call_signature(calls);
    bool repeated = false;
    if (last_signature_ && *last_signature_ == signature) {
      repeated = true;
      ++repeat_count_;
      // The count goes 1, 2, 3 for identical turns, and the third returns before its tools run. A
      // different signature starts again at 1.
      if (repeat_count_ > kMaxRepeats) return AgentEndReason::kMaxTurns;
    } else {
      last_signature_ = std::move(signature);
      repeat_count_ = 1;
    }

    const ToolExecutionContext context{executable_, config_.cancel, events_, config_.pre_tool_hooks,
                                       config_.post_tool_hooks};
    std::vector<ToolOutcome> outcomes = execute_tools_concurrently(calls, context);
    std::vector<ai::UserContentBlock> blocks;
    blocks.reserve(outcomes.size());
    bool go_on = true;
    for (ToolOutcome& outcome : outcomes) {
      // One outcome that refuses to continue stops the run, but the remaining blocks are still
      // collected and stored first.
      go_on = go_on && outcome.continue_run;
      blocks.push_back(std::move(outcome.block));
    }

    // Discovery and the progress test read the blocks, so both must come before the blocks are
    // moved into the history message.
    record_discovered_deferred_tools(calls, blocks, deferred_, discovered_);
    progress_window_.push_back(did_turn_make_progress(repeated, blocks));
    if (progress_window_.size() > kProgressWindow) progress_window_.pop_front();
    append(ai::Message::User{
        ai::UserContent(prepare_tool_results_for_history(calls, std::move(blocks), config_.env))});
    if (!go_on) return AgentEndReason::kCompleted;

    // Evaluated only once the budget is used up, judging progress on at most the last three tool
    // turns.
    if (config_.enable_auto_extend_max_turns && turn_ >= turn_limit_ &&
        extension_total_ < kMaxExtension && should_auto_extend_turn_budget(progress_window_)) {
      turn_limit_ = saturating_add(turn_limit_, kExtensionStep);
      extension_total_ += kExtensionStep;
    }
    return std::nullopt;
  }

  // Empties the run's state into the output, so it may be called once, as the last step.
  base::Result<AgentRunOutput, AgentRunError> finish(AgentEndReason reason) {
    events_.emit(AgentEvent::AgentEnd{reason, std::nullopt});
    AgentRunOutput output;
    output.history = std::move(history_);
    output.added_messages = std::move(added_);
    output.summary = std::move(coverage_.summary);
    output.covered_message_count = coverage_.covered_in_input();
    output.compacted_message_total = coverage_.compacted_total;
    return output;
  }

  // Must stay declared before events_, history_ and coverage_, which are initialised from it in
  // declaration order.
  AgentLoopConfig config_;
  const EventSink events_;
  std::vector<ai::Message> history_;
  std::vector<ai::Message> added_;
  std::size_t reported_ = 0;  // leading messages of added_ handed to on_turn_messages
  ToolList offered_;
  ToolMap deferred_;
  ToolMap executable_;
  std::vector<std::string> discovered_;
  std::string system_prompt_;
  SummaryCoverage coverage_;
  std::uint32_t turn_ = 0;
  std::uint32_t turn_limit_ = 0;
  std::uint32_t extension_total_ = 0;
  std::optional<std::string> last_signature_;
  std::uint32_t repeat_count_ = 0;
  std::uint32_t empty_retries_ = 0;
  std::deque<bool> progress_window_;
  std::optional<std::string> pending_instruction_;
  std::vector<ai::ContentBlock> pending_prefix_;
  bool threshold_pending_ = false;
};

}  // namespace

base::Result<AgentRunOutput, AgentRunError> agent_loop(AgentLoopConfig config) {
  Run run(std::move(config));
  return run.run();
}

}  // namespace tessaron::agent
