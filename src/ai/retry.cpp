/*
 * Decides whether a failed model request is worth repeating, how long to wait first, and how the
 * attempt is logged. Decisions rest on the display text of the error: is_retryable_llm_error looks
 * for a status or known phrases, and compute_retry_delay_ms for a server hint. The request's size
 * sets how long a stream may go without progress. The functions share no mutable state; clock,
 * sleeper and file descriptor come from the caller.
 */
#include "ai/retry.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/json_write.h"
#include "base/text.h"

namespace tessaron::ai {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Phrases here and in kTransients are searched for in lower-cased text, so an entry with a capital
// letter would never match.
constexpr std::string_view kRefusals[] = {
    "invalid api key", "unauthorized", "forbidden",       "authentication",    "permission denied",
    "invalid request", "bad request",  "model not found", "request_too_large",
};

constexpr std::string_view kTransients[] = {
    "fetch failed",
    "connection error",
    "connection reset",
    "connection refused",
    "connection was closed",
    "err_stream_premature_close",
    "network connection lost",
    "net::err_",
    "server disconnected",
    "socket connection was closed",
    "socket hang up",
    "unexpected eof",
    "incomplete chunked read",
    "no semantic progress",
    "timeout",
    "timed out",
    "connection closed before message completed",
};

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first "HTTP " followed by a three-character unsigned number.
std::optional<int> scan_status(std::string_view t) {
  for (std::size_t pos = t.find("HTTP "); pos != std::string_view::npos;
       pos = t.find("HTTP ", pos + 1)) {
    std::size_t at = pos + 5;
    if (at + 3 > t.size()) continue;
    std::string_view n = t.substr(at, 3);
    if (is_digit(n[0]) && is_digit(n[1]) && is_digit(n[2])) {
      // "HTTP 503" gives 5*100 + 0*10 + 3 = 503. A text such as "HTTP 1.1" fails the digit test,
      // and the search moves on to the next match.
      return (n[0] - '0') * 100 + (n[1] - '0') * 10 + (n[2] - '0');
    }
    // A plus sign takes one of the three places, so "HTTP +42" gives 42; such values stay below
    // 100 and are not retried.
    if (n[0] == '+' && is_digit(n[1]) && is_digit(n[2])) return (n[1] - '0') * 10 + (n[2] - '0');
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with kU64Max - b avoids the wrapped sum that a direct a + b could give.
  return a > kU64Max - b ? kU64Max : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero protects the division.
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

// The server hint of the display text, when usable.
std::optional<std::uint64_t> hint_ms(std::string_view t) {
  constexpr std::string_view kKey = "retry-after-ms=";
  std::size_t pos = t.find(kKey);
  if (pos == std::string_view::npos) return std::nullopt;
  std::size_t i = pos + kKey.size();
  if (i >= t.size() || !is_digit(t[i])) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    auto d = static_cast<std::uint64_t>(t[i] - '0');
    // Checked before the multiplication, since a wrapped value could look like a small, usable
    // hint.
    if (v > (kU64Max - d) / 10) return std::nullopt;  // overflowing run
    v = v * 10 + d;
  }
  // A longer hint is discarded, not shortened: 60000 is used, while 60001 falls back to the
  // computed delay.
  if (v > 60000) return std::nullopt;
  return v;
}

// Uses the clock's position within the current millisecond as a fraction from 0 up to but not
// including 1: 2,345,678 ns into a second leaves 345,678, which gives 0.345678. Times before the
// epoch give 0, because a negative remainder would become huge when made unsigned.
double jitter_fraction(const base::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const auto within_second = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return static_cast<double>(within_second % 1'000'000) / 1'000'000.0;
}

}  // namespace

// Adds up the length of the compact JSON without building it. With no messages, system prompt or
// tools the result is 40: 32 for braces, keys and commas, 4 for null and 2 for each empty array.
std::size_t retry_request_size(const std::optional<std::string>& system,
                               const std::vector<Message>& messages,
                               const std::vector<ToolSchema>& tools) {
  // {"messages":[m1,m2],"system":...,"tools":[t1]} — keys in sorted order.
  constexpr std::string_view kMessagesKey = "\"messages\":";
  constexpr std::string_view kSystemKey = "\"system\":";
  constexpr std::string_view kToolsKey = "\"tools\":";
  std::size_t n =
      2 + kMessagesKey.size() + kSystemKey.size() + kToolsKey.size() + 2;  // {} and 2 commas
  // Two brackets and one comma fewer than there are elements; the test for empty keeps the
  // unsigned 0 - 1 from wrapping.
  n += 2 + (messages.empty() ? 0 : messages.size() - 1);
  for (const auto& m : messages) n += compact_json_length(m);
  n += system ? base::compact_json_string_length(*system) : 4;  // null
  n += 2 + (tools.empty() ? 0 : tools.size() - 1);
  for (const auto& t : tools) n += compact_json_length(t);
  return n;
}

std::uint64_t resolve_no_progress_timeout_ms(const std::optional<std::string>& system,
                                             const std::vector<Message>& messages,
                                             const std::vector<ToolSchema>& tools) {
  // Counts four bytes as one token, rounding down. Both limits are exclusive: 400,000 bytes give
  // 100,000 tokens and 180000 ms, while 400,004 bytes give 300000 ms.
  const std::size_t tokens = retry_request_size(system, messages, tools) / 4;
  if (tokens > 100000) return 300000;
  if (tokens > 50000) return 180000;
  return 90000;
}

RetryPolicy resolve_retry_policy(const std::optional<std::string>& system,
                                 const std::vector<Message>& messages,
                                 const std::vector<ToolSchema>& tools) {
  RetryPolicy policy;
  policy.no_progress_timeout_ms = resolve_no_progress_timeout_ms(system, messages, tools);
  return policy;
}

// The order of the tests matters: an abort is final whatever else the text says, then a status
// decides alone, then refusal phrases win over transient ones. Text that matches nothing is not
// retried.
bool is_retryable_llm_error(const LlmError& error) {
  const std::string text = error.display();
  const std::string lower = base::to_lower_unicode(text);
  if (contains(lower, "request aborted") || contains(lower, "the operation was aborted"))
    return false;
  // Scans the original text, because "HTTP " would not be found in the lower-cased copy. "HTTP
  // 404: timeout" is thus refused despite its transient phrase.
  if (auto status = scan_status(text)) {
    return *status == 408 || *status == 409 || *status == 429 || *status >= 500;
  }
  for (auto phrase : kRefusals) {
    if (contains(lower, phrase)) return false;
  }
  for (auto phrase : kTransients) {
    if (contains(lower, phrase)) return true;
  }
  return false;
}

std::uint64_t compute_retry_delay_ms(std::uint32_t attempt, const LlmError& error,
                                     const RetryPolicy& policy, const base::Clock& clock) {
  // A usable hint is returned as it is, without the policy's cap or jitter.
  if (auto hint = hint_ms(error.display())) return *hint;
  // Attempts 0 and 1 both wait the base delay, and each later one doubles it: with a base of 500,
  // attempt 3 gives 500 * 4 = 2000 before the cap. Shifting by 64 or more is undefined, hence the
  // saturated power.
  const std::uint32_t e = attempt == 0 ? 0 : attempt - 1;
  const std::uint64_t power = e >= 64 ? kU64Max : (std::uint64_t{1} << e);
  const std::uint64_t raw = saturating_mul(policy.base_delay_ms, power);
  const std::uint64_t capped = raw < policy.max_delay_ms ? raw : policy.max_delay_ms;
  // Jitter is added after the cap, so the delay may exceed max_delay_ms by up to a quarter.
  const double jitter = static_cast<double>(capped) * 0.25 * jitter_fraction(clock);
  std::uint64_t jitter_ms = 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is caught first.
  if (jitter >= 18446744073709551616.0) {
    jitter_ms = kU64Max;
  } else if (jitter > 0) {
    jitter_ms = static_cast<std::uint64_t>(jitter);
  }
  return saturating_add(capped, jitter_ms);
}

std::string_view get_retry_reason(const LlmError& error) {
  return contains(base::to_lower_unicode(error.display()), "no semantic progress")
             ? kReasonNoProgress
             : kReasonRetryable;
}

// Keep the words "no semantic progress": kTransients and get_retry_reason both search for them.
LlmError no_progress_error(std::uint64_t timeout_ms) {
  return LlmError::stream_error("LLM stream made no semantic progress within " +
                                std::to_string(timeout_ms) + "ms");
}

std::optional<std::string> format_retry_lifecycle(const RetryLifecycleEvent& event) {
  if (event.outcome == "success") return std::nullopt;
  std::string line = "[tessaron-ai:llm-retry] mode=";
  line += event.mode;
  line += " attempt=" + std::to_string(event.attempt);
  line += " max_attempts=" + std::to_string(event.max_attempts);
  line += " backoff_ms=" + std::to_string(event.backoff_ms);
  line += " reason=";
  line += event.reason;
  line += event.semantic_started ? " semantic_started=true" : " semantic_started=false";
  line += " last_progress_ms=" + std::to_string(event.last_progress_ms);
  line += " outcome=";
  line += event.outcome;
  line += '\n';
  return line;
}

void emit_retry_lifecycle(const RetryLifecycleEvent& event, int fd) {
  auto line = format_retry_lifecycle(event);
  if (!line) return;
  std::string_view rest = *line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal interrupted the write before any byte went out, so try again. Other failures drop
    // the rest of the line without a report, leaving the retry itself unaffected.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));  // only after a short write
  }
}

void sleep_with_cancel(std::uint64_t ms, std::stop_token stop, const base::Sleeper& sleeper) {
  if (ms == 0) return;
  using Ms = std::chrono::milliseconds;
  constexpr auto kMaxMs = std::chrono::duration_cast<Ms>(base::Duration::max()).count();
  // Waits too long for base::Duration become its maximum, because converting them could overflow.
  const base::Duration wait =
      ms >= static_cast<std::uint64_t>(kMaxMs)
          ? base::Duration::max()
          : std::chrono::duration_cast<base::Duration>(Ms(static_cast<Ms::rep>(ms)));
  sleeper.sleep_for(wait, std::move(stop));
}

}  // namespace tessaron::ai
