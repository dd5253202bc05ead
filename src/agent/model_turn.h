#pragma once

// One model call of an agent run: the request through the provider's stream,
// the stream's events forwarded as run events while the answer is being
// written, retries of attempts that failed before anything arrived, and the
// no-progress time-out of an attempt that stays silent.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_sink.h"
#include "agent/run_environment.h"
#include "ai/message.h"
#include "ai/provider.h"
#include "base/result.h"

namespace tessaron::agent {

// What every model call of a turn shares. Everything is borrowed for the call.
struct ModelCall {
  const ai::Provider& provider;
  std::string_view model;
  // One schema object per offered tool (build_tool_schemas); empty for none.
  std::span<const nlohmann::json> tool_schemas;
  // The run's token.
  std::stop_token cancel;
  const EventSink& events;
  std::optional<std::uint32_t> thinking_budget;
  const RunEnvironment& env;
};

// Why a model call failed: the text the run ends with, and the error of the
// last attempt, which the overflow recovery classifies (absent when no
// attempt's error decided the failure: a bad tool schema, a cancelled run).
struct ModelCallFailure {
  std::string text;
  std::optional<ai::LlmError> error;
};

// Asks the model for one reply to `messages` under `system_prompt`.
//
// Each attempt gets its own stop token, a child of `call.cancel`, and sends a
// copy of the messages, the prompt, the tools (none when there are no
// schemas) and the thinking budget. Stream events become run events one to
// one (text, thinking, tool call start, tool use start, input delta); the
// last `Done` is the reply, passed through normalize_assistant_tool_calls.
//
// Until an attempt's first event arrives its wait is limited to the request's
// no-progress time-out; when that passes, the attempt is stopped and fails
// with the no-progress error. An attempt that fails before its first event
// (time-out, retryable error, or a stream that ended without a reply) is
// retried up to 3 times after the back-off of compute_retry_delay_ms, each
// retry and the final failure writing one diagnostic line. Once an event has
// arrived, a failure is final.
//
// Fails with the text "tool schema should be valid ToolSchema: {reader
// error}" before any request; with "Request aborted" when the run is
// cancelled while receiving; otherwise with the last attempt's error and its
// display text ("Stream error: No response received from LLM" for a stream
// that ended without a reply).
base::Result<ai::AssistantMessage, ModelCallFailure> stream_llm_response(
    const ModelCall& call, std::string_view system_prompt,
    const std::vector<ai::Message>& messages);

}  // namespace tessaron::agent
