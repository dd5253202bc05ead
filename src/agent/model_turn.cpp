/*
 * Drives one model call to a final reply or a failure. stream_llm_response parses the tool
 * schemas, then loops: it builds fresh options, lets run_attempt open and drain one stream, and
 * decides from the returned Attempt whether to hand back the reply, wait and try again, or give
 * up. run_attempt emits events to the run's sink as they arrive and cannot take them back, so the
 * loop repeats only attempts that emitted nothing. Cancellation travels outside Attempt, as
 * nullopt.
 */
#include "agent/model_turn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/text_tool_calls.h"
#include "ai/retry.h"
#include "base/cancel.h"
#include "base/deadline.h"

namespace tessaron::agent {
namespace {

// How one attempt ended: a reply, an error, or the run's cancellation.
struct Attempt {
  // When run_attempt returns an Attempt, exactly one of reply and error is set; the retry loop
  // dereferences error on the strength of this.
  std::optional<ai::AssistantMessage> reply;
  std::optional<ai::LlmError> error;
  bool timed_out = false;
  // The stream ended without an error and without a reply.
  bool no_reply = false;
  // Set once the first item did not end the attempt, whatever its type; a retry after that could
  // show the user the same output twice.
  bool semantic_started = false;
  base::SteadyTime last_progress;
};

// Forwards a delta or start event; nothing for Done and Error.
void forward(ai::StreamEvent& event, const EventSink& events) {
  // Strings are moved out of the event, so the caller must not read it afterwards.
  std::visit(
      [&events](auto& item) {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Item, ai::TextDelta>) {
          events.emit(AgentEvent::TextDelta{std::move(item.text)});
        } else if constexpr (std::is_same_v<Item, ai::ThinkingDelta>) {
          events.emit(AgentEvent::ThinkingDelta{std::move(item.text)});
        } else if constexpr (std::is_same_v<Item, ai::ToolCallStart>) {
          events.emit(AgentEvent::ToolCallStart{std::move(item.id)});
        } else if constexpr (std::is_same_v<Item, ai::ToolUseStart>) {
          events.emit(AgentEvent::ToolUseStart{std::move(item.id), std::move(item.name)});
        } else if constexpr (std::is_same_v<Item, ai::ToolInputDelta>) {
          events.emit(AgentEvent::ToolInputDelta{std::move(item.id), std::move(item.partial_json)});
        }
      },
      event);
}

// Runs one attempt. Returns nullopt when the run was cancelled while
// receiving.
std::optional<Attempt> run_attempt(const ModelCall& call, ai::StreamOptions options,
                                   std::uint64_t no_progress_timeout_ms) {
  const base::Clock& clock = *call.env.clock;
  // A time-out stops this child source alone. The run's own token stays unstopped, which is what
  // lets the loop start another attempt.
  base::ChildStopSource attempt_stop(call.cancel);
  options.cancel_token = attempt_stop.get_token();
  std::unique_ptr<ai::EventStream> stream = call.provider.stream(std::move(options));

  Attempt attempt;
  attempt.last_progress = clock.now();
  if (call.cancel.stop_requested()) return std::nullopt;

  // Until the first item the no-progress time-out is armed (a deadline on
  // the process's timer; a test's clock gives the watch a thread of its
  // own, joined when the attempt ends, not in the middle of the stream).
  base::DeadlineWatch watch(clock, std::chrono::milliseconds(no_progress_timeout_ms),
                            attempt_stop.source());
  std::optional<ai::StreamEvent> first = stream->next();
  // Tested before the watch and the item, so that a cancelled run is not reported as a time-out or
  // a missing reply.
  if (call.cancel.stop_requested()) return std::nullopt;
  // Once the time-out has fired, the first item is dropped even if it is a real event; nothing was
  // emitted, so the attempt can be repeated.
  if (!watch.disarm()) {
    attempt.timed_out = true;
    attempt.error = ai::no_progress_error(no_progress_timeout_ms);
    return attempt;
  }

  // Handles one item; false when the attempt is over (end, error).
  auto consume = [&](std::optional<ai::StreamEvent>& next) {
    // The end of the stream is a success only if a Done came earlier.
    if (!next) {
      if (!attempt.reply) {
        attempt.no_reply = true;
        attempt.error = ai::LlmError::stream_error("No response received from LLM");
      }
      return false;
    }
    if (auto* delta = std::get_if<ai::TextDelta>(&*next)) {
      call.events.emit(AgentEvent::TextDelta{std::move(delta->text)});
    } else if (auto* error = std::get_if<ai::Error>(&*next)) {
      // An error that follows Done discards the reply already held.
      attempt.error = std::move(error->error);
      attempt.reply.reset();
      return false;
    } else if (auto* done = std::get_if<ai::Done>(&*next)) {
      // Done does not end the attempt: reading goes on to the end of the stream, and a second Done
      // would replace this reply.
      attempt.reply = std::move(done->message);
    } else {
      forward(*next, call.events);
    }
    // Ends and errors return before this point, so the time measured later is the silence since
    // the last useful event.
    attempt.last_progress = clock.now();
    return true;
  };

  if (!consume(first)) return attempt;
  attempt.semantic_started = true;  // an event came first
  for (;;) {
    // The watch is disarmed by now, so only an item, the end of the stream or a cancellation ends
    // this wait.
    std::optional<ai::StreamEvent> item = stream->next();
    if (call.cancel.stop_requested()) return std::nullopt;
    if (!consume(item)) return attempt;
  }
}

}  // namespace

base::Result<ai::AssistantMessage, ModelCallFailure> stream_llm_response(
    const ModelCall& call, std::string_view system_prompt,
    const std::vector<ai::Message>& messages) {
  std::vector<ai::ToolSchema> tools;
  tools.reserve(call.tool_schemas.size());
  for (const nlohmann::json& schema : call.tool_schemas) {
    base::Result<ai::ToolSchema> parsed = ai::tool_schema_from_json(schema);
    if (!parsed) {
      return base::Err(ModelCallFailure{"tool schema should be valid ToolSchema: " + parsed.error(),
                                        std::nullopt});
    }
    tools.push_back(std::move(*parsed));
  }

  const std::optional<std::string> system{std::string(system_prompt)};
  const ai::RetryPolicy policy = ai::resolve_retry_policy(system, messages, tools);
  const std::uint32_t max_attempts = policy.max_retries + 1;
  const std::string_view mode = ai::provider_type_name(call.provider.provider_type());
  const base::Clock& clock = *call.env.clock;
  std::uint32_t retries = 0;

  for (;;) {
    // Rebuilt in each round because run_attempt moves the options away.
    ai::StreamOptions options;
    options.model = std::string(call.model);
    options.messages = messages;
    options.system_prompt = system;
    if (!tools.empty()) options.tools = tools;
    options.thinking_budget = call.thinking_budget;
    std::optional<Attempt> attempt =
        run_attempt(call, std::move(options), policy.no_progress_timeout_ms);
    if (!attempt) return base::Err(ModelCallFailure{"Request aborted", std::nullopt});
    if (attempt->reply) return normalize_assistant_tool_calls(std::move(*attempt->reply));

    const ai::LlmError& error = *attempt->error;
    const auto since_progress = clock.now() - attempt->last_progress;
    // A negative difference is raised to 0 before the cast; -1 would otherwise become
    // 18446744073709551615.
    const auto last_progress_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_progress).count()));
    // A stream that ends at once, before any event, is a transient failure
    // of the connection: worth another attempt like a time-out.
    const bool retryable = attempt->timed_out ||
                           (attempt->no_reply && !attempt->semantic_started) ||
                           ai::is_retryable_llm_error(error);
    // With max_retries 3 this passes while retries is 0, 1 or 2, which makes four attempts at
    // most.
    if (!attempt->semantic_started && retries < policy.max_retries && retryable &&
        !call.cancel.stop_requested()) {
      ++retries;
      const std::uint64_t delay = ai::compute_retry_delay_ms(retries, error, policy, clock);
      ai::emit_retry_lifecycle({mode, retries, max_attempts, delay, ai::get_retry_reason(error),
                                false, last_progress_ms, "retrying"},
                               call.env.diagnostics_fd);
      // If the run is cancelled during the wait, the next run_attempt finds the token stopped and
      // the call ends as "Request aborted".
      ai::sleep_with_cancel(delay, call.cancel, *call.env.sleeper);
      continue;
    }
    // retries + 1 is the number of the attempt that failed: 1 when nothing was retried, 4 after
    // three retries.
    ai::emit_retry_lifecycle({mode, retries + 1, max_attempts, 0, ai::get_retry_reason(error),
                              attempt->semantic_started, last_progress_ms, "failed"},
                             call.env.diagnostics_fd);
    // Braced initialisers are evaluated left to right, so display() reads the error before the
    // move empties it; keep text ahead of error.
    return base::Err(ModelCallFailure{error.display(), std::move(*attempt->error)});
  }
}

}  // namespace tessaron::agent
