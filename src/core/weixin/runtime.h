#pragma once

// The gateway's long poll, client side, as a pure state machine over a small
// state that the host keeps between calls:
//
//   state --build_updates_request--> request --(host or transport)--> answer
//   state + answer --poll_once--> next state + events
//
// The host reads each step's events to decide what to do next (hand a
// message to a chat, poll again, back off, wait for a new login).
//
// One step, on a state with status S and failure count F (T: a transport
// failure text; every column but the last first takes the answer's non-empty
// cursor and its time limit):
//
//   good answer       connected, 0 failures; "connected" unless S was
//                     connected; "messages_left_out:{n}" when the caps left
//                     messages out; then "emit_message" per admitted
//                     message, or "idle" when there was none
//   session expired   degraded, 0 failures; "wait_for_reauth"
//   retryable error   reconnecting, F+1; "retry" below 3, else "backoff_retry"
//   transport failure reconnecting, F+1; "retry:T" below 3, else
//                     "backoff_retry:T"; cursor and time limit unchanged
//
// The failure count stops at 4294967295. Every event carries the state as it
// is after the step. Nothing here keeps state between calls; everything is
// pure apart from the two transport steps, which block on the transport.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/weixin/config.h"
#include "core/weixin/inbound.h"
#include "core/weixin/transport.h"

namespace tessaron::core::weixin {

// The log target of the channel's warnings.
inline constexpr std::string_view kLogTarget = "tessaron_core::weixin";

inline constexpr std::string_view kGetUpdatesEndpoint = "ilink/bot/getupdates";
// The time limit of the first poll, until the gateway names its own.
inline constexpr std::uint64_t kInitialPollTimeoutMs = 35000;
// The range a poll's time limit is held to, whatever the gateway or a stored
// state says: below a second a poll cannot make its round trip, and one
// gateway answer of 0 would fail every later poll without reaching the
// gateway; beyond five minutes a stalled gateway holds the poll for good.
inline constexpr std::uint64_t kMinPollTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxPollTimeoutMs = 300000;

// `timeout_ms` held to [kMinPollTimeoutMs, kMaxPollTimeoutMs].
std::uint64_t clamp_poll_timeout(std::uint64_t timeout_ms);

// What one getupdates answer may carry (the gateway's or one the host passes
// in). Every event of a step carries the cursor, as the host may read it from
// any of them, so a step writes the cursor once per message: the cursor and
// message caps together keep that near the gateway's body cap (64 MiB).
//
// A cursor over its cap fails the answer like an unusable one: the state
// keeps its cursor and the host polls again. Messages over their caps are
// left out and the rest delivered, and the step moves to the answer's
// cursor: a gateway that answers one cursor with the same oversize batch
// every time must not stop delivery for good. The step tells the host how
// many were left out (see poll_once) and the log warns.
inline constexpr std::size_t kMaxCursorBytes = std::size_t{64} << 10;
// Messages delivered from one answer: the first ones that fit.
inline constexpr std::size_t kMaxMessagesPerAnswer = 1000;
// All delivered messages together, as compact JSON.
inline constexpr std::size_t kMaxMessagesBytes = std::size_t{16} << 20;
// One message as compact JSON: one sender must not hold up everyone.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// The action of the event that tells how many messages of an answer were
// left out: "messages_left_out:{n}".
inline constexpr std::string_view kMessagesLeftOutAction = "messages_left_out";

enum class RuntimeStatus { kConnecting, kConnected, kReconnecting, kDegraded };

// "connecting", "connected", "reconnecting", "degraded"; and back (exact).
std::string_view to_text(RuntimeStatus status);
std::optional<RuntimeStatus> parse_runtime_status(std::string_view text);

struct WeixinRuntimeState {
  RuntimeStatus status = RuntimeStatus::kConnecting;
  // The last non-empty get_updates_buf of the gateway; sent with the next poll.
  std::string cursor{};
  // The next poll's time limit: the gateway's last longpolling_timeout_ms.
  std::uint64_t timeout_ms = kInitialPollTimeoutMs;
  // Failed steps in a row; saturates at 4294967295.
  std::uint32_t consecutive_failures = 0;

  bool operator==(const WeixinRuntimeState&) const = default;
};

// {"consecutive_failures", "cursor", "status", "timeout_ms"}.
void to_json(nlohmann::json& out, const WeixinRuntimeState& state);

// Reads the host's state: an object with all four keys (other keys ignored),
// "status" one of the four texts, "cursor" a string, "timeout_ms" an integer
// within u64, "consecutive_failures" an integer within u32. The fields are
// checked in that order and the first problem is the error: "missing field
// `cursor`", "unknown variant `idle`, expected one of `connecting`, ...",
// "invalid value: integer `4294967296`, expected u32", "invalid type: null,
// expected struct WeixinRuntimeState". Any combination of values is accepted.
base::Result<WeixinRuntimeState> read_runtime_state(const nlohmann::json& value);

enum class RuntimeEventKind {
  kStatusChanged,
  kMessageReceived,
  kSessionExpired,
  kRetryScheduled,
  kTransportRequested,
};

// "status_changed", "message_received", "session_expired",
// "retry_scheduled", "transport_requested".
std::string_view to_text(RuntimeEventKind kind);

struct WeixinRuntimeEvent {
  RuntimeEventKind kind = RuntimeEventKind::kStatusChanged;
  RuntimeStatus status = RuntimeStatus::kConnecting;
  // "connected", "emit_message", "idle", "wait_for_reauth", "retry",
  // "backoff_retry", "retry:{error}", "backoff_retry:{error}",
  // "fetch_updates", "messages_left_out:{n}".
  std::string action{};
  // Only for message_received.
  std::optional<WeixinInboundEnvelope> message{};
  std::string cursor{};
  std::uint64_t timeout_ms = 0;
  std::uint32_t consecutive_failures = 0;

  bool operator==(const WeixinRuntimeEvent&) const = default;
};

// Every field as a key; no message as null.
void to_json(nlohmann::json& out, const WeixinRuntimeEvent& event);

// The class of a getupdates answer.
enum class UpdatesStatus { kOk, kSessionExpired, kRetryableError };

// "ok", "session_expired", "retryable_error".
std::string_view to_text(UpdatesStatus status);

struct WeixinUpdatesResult {
  UpdatesStatus status = UpdatesStatus::kOk;
  std::string next_cursor{};                // trimmed get_updates_buf, or ""
  std::optional<std::uint64_t> timeout_ms;  // longpolling_timeout_ms when usable
  // For ok: every element of "msgs", admitted or not; else empty.
  std::vector<WeixinInboundEnvelope> messages{};
  // None for ok; otherwise errcode when not 0, else ret.
  std::optional<std::int64_t> error_code;
  // Elements of "msgs" left out of `messages` by the caps.
  std::uint64_t messages_left_out = 0;

  bool operator==(const WeixinUpdatesResult&) const = default;
};

// "messages_left_out" is written only when it is not 0.
void to_json(nlohmann::json& out, const WeixinUpdatesResult& result);

struct WeixinPollOnceResult {
  WeixinRuntimeState state{};
  std::vector<WeixinRuntimeEvent> events{};
};

void to_json(nlohmann::json& out, const WeixinPollOnceResult& result);

// One simulated step in brief.
struct WeixinRuntimeStep {
  std::uint64_t index = 0;
  RuntimeStatus status = RuntimeStatus::kConnecting;
  std::string cursor{};
  std::uint64_t timeout_ms = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint64_t emitted_messages = 0;  // message_received events of the step
  std::string action{};                // the step's last event's action

  bool operator==(const WeixinRuntimeStep&) const = default;
};

void to_json(nlohmann::json& out, const WeixinRuntimeStep& step);

struct WeixinRuntimeSimulation {
  WeixinRuntimeState initial{};
  std::vector<WeixinRuntimeStep> steps{};
  WeixinRuntimeState final_state{};
};

void to_json(nlohmann::json& out, const WeixinRuntimeSimulation& simulation);

// A live poll: the request as built (before the transport adds base_info),
// the state after the step and its events.
struct WeixinLivePollOnceResult {
  WeixinTransportRequest request{};
  WeixinRuntimeState state{};
  std::vector<WeixinRuntimeEvent> events{};
};

void to_json(nlohmann::json& out, const WeixinLivePollOnceResult& result);

// What a scripted run gives back: the requests the transport received and
// all steps' events, in order.
struct WeixinSequenceRun {
  std::vector<WeixinTransportRequest> requests{};
  std::vector<WeixinRuntimeEvent> events{};
};

struct WeixinRuntimeRunResult {
  WeixinRuntimeState initial{};
  std::vector<WeixinTransportRequest> requests{};
  std::vector<WeixinRuntimeEvent> events{};
  WeixinRuntimeState final_state{};
};

void to_json(nlohmann::json& out, const WeixinRuntimeRunResult& result);

// A parsed login poll result. "confirmed" fills account_id, token, base_url
// and user_id; "scaned_but_redirect" fills redirect_host; any other status
// fills message.
struct WeixinPollResult {
  std::string status{};
  std::optional<std::string> account_id{};
  std::optional<std::string> token{};
  std::optional<std::string> base_url{};
  std::optional<std::string> user_id{};
  std::optional<std::string> redirect_host{};
  std::optional<std::string> message{};

  bool operator==(const WeixinPollResult&) const = default;
};

// Every field as a key; absent ones as null.
void to_json(nlohmann::json& out, const WeixinPollResult& result);

// The long-poll request for `state`: "ilink/bot/getupdates", the state's
// timeout_ms held to the poll range (clamp_poll_timeout), the configuration's
// token, payload {"get_updates_buf": cursor}.
WeixinTransportRequest build_updates_request(const WeixinRuntimeState& state,
                                             const WeixinConfig& config);

// Classifies one getupdates answer. "ret" and "errcode" count only as
// integers within i64 (else 0); errcode -14, then ret -14, is
// session_expired; any other non-zero code retryable_error; else ok, whose
// "msgs" array is normalised element by element, in order, as far as the
// message caps above allow: an element longer than kMaxMessageBytes, one
// that would take the total past kMaxMessagesBytes, and every element after
// kMaxMessagesPerAnswer kept ones are left out, counted in
// `messages_left_out`, with one warning in the log that gives the counts
// (never content). `timeout_ms` is the gateway's value as it stands. Fails
// with "params.response must be an object" for a non-object, and for a
// cursor over its cap with "get_updates_buf of {n} bytes is longer than the
// 65536 accepted".
base::Result<WeixinUpdatesResult> parse_updates_response(const nlohmann::json& response,
                                                         const WeixinConfig& config);

// One step of the state machine on one answer (see the top of this file);
// the answer's time limit enters the state held to the poll range. A good
// answer that had messages left out by the caps gives, after "connected"
// and before its messages, one status_changed event with the action
// "messages_left_out:{n}". Fails only as parse_updates_response does.
base::Result<WeixinPollOnceResult> poll_once(WeixinRuntimeState state,
                                             const nlohmann::json& response,
                                             const WeixinConfig& config);

// Steps from the initial state over `responses` in order. The first answer
// that is not an object fails the whole run with its text.
base::Result<WeixinRuntimeSimulation> simulate_runtime(const std::vector<nlohmann::json>& responses,
                                                       const WeixinConfig& config);

// Folds a transport failure into `state` (the last column at the top).
WeixinPollOnceResult apply_transport_error(WeixinRuntimeState state, std::string_view error);

// Reads a login poll result. Fails with "params.response must be an object"
// or "confirmed poll result missing ilink_bot_id or bot_token". The status is
// trimmed and compared exactly; `default_base_url` stands in for a missing
// or blank "baseurl", unchanged.
base::Result<WeixinPollResult> parse_poll_result(const nlohmann::json& response,
                                                 std::string_view default_base_url);

// A poll state and configuration for the length of one call; each transport
// step replaces the state.
class WeixinRuntime {
 public:
  WeixinRuntime(WeixinRuntimeState state, WeixinConfig config);

  const WeixinRuntimeState& state() const { return state_; }
  const WeixinConfig& config() const { return config_; }

  // build_updates_request on the runtime's state and configuration.
  WeixinTransportRequest build_request() const;

  // Posts `request` through `transport` (blocking; a stop request on `stop`
  // ends the wait as a failed post) and steps on the outcome. A failed post,
  // or an answer that poll_once refuses (not an object, a cursor over its
  // cap), is
  // folded by apply_transport_error; otherwise a transport_requested event
  // with action "fetch_updates", carrying the new state, goes before
  // poll_once's events. Never fails.
  WeixinPollOnceResult poll_once_with_transport_for_request(WeixinTransport& transport,
                                                            WeixinTransportRequest request,
                                                            std::stop_token stop = {});

  // As many polls as `transport` has steps left at the start, each request
  // built from the state the previous poll left.
  WeixinSequenceRun run_sequence(SequenceTransport& transport);

 private:
  WeixinRuntimeState state_;
  WeixinConfig config_;
};

}  // namespace tessaron::core::weixin
