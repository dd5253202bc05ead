#pragma once

// Rules for repeating a failed or stalled model call. The caller (the agent
// loop) runs the loop, keeps the attempt counter and the clocks; this module
// answers its questions. Errors are read only through their display text, so
// the rules depend on the "HTTP <status>" and "retry-after-ms=<n>" pieces that
// map_http_error writes and on the fixed phrases of the HTTP layer.
//
// Everything here is stateless and thread-safe.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/error.h"
#include "ai/message.h"
#include "base/clock.h"

namespace tessaron::ai {

// The settings of one model call, built fresh for every call.
struct RetryPolicy {
  std::uint32_t max_retries = 3;  // retries after the first attempt
  std::uint64_t base_delay_ms = 500;
  std::uint64_t max_delay_ms = 8000;  // cap of the exponential step (not of a server hint)
  std::uint64_t no_progress_timeout_ms = 90000;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// Reason words.
inline constexpr std::string_view kReasonNoProgress = "no-progress-timeout";
inline constexpr std::string_view kReasonRetryable = "retryable-error";

// What one diagnostic line reports; the texts are borrowed for the call.
struct RetryLifecycleEvent {
  std::string_view mode;  // the provider type's name
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t backoff_ms = 0;
  std::string_view reason;
  bool semantic_started = false;
  std::uint64_t last_progress_ms = 0;
  std::string_view outcome;  // "retrying", "failed"; "success" prints nothing
};

// The byte length of the compact JSON text of
// {"messages": [...], "system": <text or null>, "tools": [...]}, each message
// and tool in its JSON form of the message model. Computed piece by piece,
// never holding the whole text.
std::size_t retry_request_size(const std::optional<std::string>& system,
                               const std::vector<Message>& messages,
                               const std::vector<ToolSchema>& tools);

// The no-progress time-out for a request: estimated tokens t = size / 4;
// t > 100000 gives 300000 ms, t > 50000 gives 180000 ms, otherwise 90000 ms.
std::uint64_t resolve_no_progress_timeout_ms(const std::optional<std::string>& system,
                                             const std::vector<Message>& messages,
                                             const std::vector<ToolSchema>& tools);

// The defaults with the request's no-progress time-out.
RetryPolicy resolve_retry_policy(const std::optional<std::string>& system,
                                 const std::vector<Message>& messages,
                                 const std::vector<ToolSchema>& tools);

// Whether another attempt may help, from the display text T:
//  1. never when lower-cased T holds "request aborted" or "the operation was
//     aborted";
//  2. the first "HTTP " in T (case-sensitive) followed by three digits or "+"
//     and two digits decides: true for 408, 409, 429 and 500 or more, false
//     otherwise;
//  3. without a status: false for a refusal phrase ("invalid api key",
//     "unauthorized", ...), true for a transient phrase ("connection reset",
//     "timed out", ...), false otherwise (phrases matched in lower-cased T).
bool is_retryable_llm_error(const LlmError& error);

// The wait before retry number `attempt` (1 for the first retry):
//  - a server hint, the digits right after the first "retry-after-ms=" in the
//    display text, when at most 60000: exactly that, no cap, no jitter;
//  - otherwise min(base * 2^(attempt-1), max) saturating, plus a jitter below a
//    quarter of it taken from the nanoseconds of `clock`'s wall time.
std::uint64_t compute_retry_delay_ms(std::uint32_t attempt, const LlmError& error,
                                     const RetryPolicy& policy,
                                     const base::Clock& clock = base::real_clock());

// "no-progress-timeout" when lower-cased display text holds "no semantic
// progress", "retryable-error" otherwise.
std::string_view get_retry_reason(const LlmError& error);

// StreamError "LLM stream made no semantic progress within {timeout_ms}ms".
LlmError no_progress_error(std::uint64_t timeout_ms);

// The diagnostic line (with its line feed) for `event`, or nullopt when the
// outcome is exactly "success":
// "[tessaron-ai:llm-retry] mode=… attempt=… max_attempts=… backoff_ms=…
// reason=… semantic_started=true|false last_progress_ms=… outcome=…\n".
std::optional<std::string> format_retry_lifecycle(const RetryLifecycleEvent& event);

// Writes the line of format_retry_lifecycle to `fd` (standard error by
// default) with one write(2), so lines of concurrent runs never interleave;
// not through the logging facility. Errors of the write are ignored.
void emit_retry_lifecycle(const RetryLifecycleEvent& event, int fd = 2);

// Waits `ms` milliseconds or until `stop` is requested, whichever is first.
// With 0 it returns at once without looking at `stop`. The caller tells the
// two ends apart by asking `stop` afterwards. Blocks the calling thread (the
// run's own thread) while it waits.
void sleep_with_cancel(std::uint64_t ms, std::stop_token stop,
                       const base::Sleeper& sleeper = base::real_sleeper());

}  // namespace tessaron::ai
