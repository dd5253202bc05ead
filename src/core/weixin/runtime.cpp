/*
 * Runs the long poll as a state machine: a state and an answer go in, a new state and a list of
 * events come out. parse_updates_response sorts an answer into ok, expired or retryable, poll_once
 * folds that into the state, and apply_transport_error does the same for an exchange without a
 * usable answer. WeixinRuntime ties them to a transport and stores the new state after each
 * exchange; the next request must be built after that to carry the moved cursor. simulate_runtime
 * does the folding over given answers without a transport. parse_poll_result stands apart and
 * reads the answer that yields an account id and token.
 */
#include "core/weixin/runtime.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/log.h"
#include "core/weixin/fields.h"

namespace tessaron::core::weixin {
namespace {

using base::Err;
using base::Result;

// Parsing and the error text for an unknown status both go through this list, so a status missing
// here can be written but not read back.
constexpr std::array<RuntimeStatus, 4> kStatuses = {
    RuntimeStatus::kConnecting, RuntimeStatus::kConnected, RuntimeStatus::kReconnecting,
    RuntimeStatus::kDegraded};

constexpr std::int64_t kSessionExpiredCode = -14;
// From this many failures in a row on, the host backs off before retrying.
constexpr std::uint32_t kBackoffFailures = 3;

// Stops at the largest value instead of wrapping to 0, which would turn a long outage back from
// "backoff_retry" to "retry".
std::uint32_t one_more_failure(std::uint32_t failures) {
  return failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
}

// Takes the count with the new failure included: failures 1 and 2 give "retry", 3 and later
// "backoff_retry".
std::string_view retry_prefix(std::uint32_t failures) {
  return failures < kBackoffFailures ? "retry" : "backoff_retry";
}

// Copies status, cursor, time limit and failure count as they stand at the call, so a caller
// finishes changing `state` first.
WeixinRuntimeEvent event_of(const WeixinRuntimeState& state, RuntimeEventKind kind,
                            std::string action,
                            std::optional<WeixinInboundEnvelope> message = std::nullopt) {
  return WeixinRuntimeEvent{
      .kind = kind,
      .status = state.status,
      .action = std::move(action),
      .message = std::move(message),
      .cursor = state.cursor,
      .timeout_ms = state.timeout_ms,
      .consecutive_failures = state.consecutive_failures,
  };
}

Result<RuntimeStatus> read_status(const nlohmann::json& value) {
  auto text = base::read_string(value);
  if (!text) return Err(std::move(text).error());
  if (auto status = parse_runtime_status(*text)) return *status;
  std::array<std::string_view, kStatuses.size()> names{};
  for (std::size_t i = 0; i < kStatuses.size(); ++i) names[i] = to_text(kStatuses[i]);
  return Err(base::unknown_variant(*text, names));
}

template <class T>
void write_optional(nlohmann::json& out, const char* key, const std::optional<T>& value) {
  if (value) {
    out[key] = *value;
  } else {
    out[key] = nullptr;
  }
}

// The elements of `msgs` that fit the message caps, normalised, in order;
// the others are counted in `left_out` and warned about once. Each message
// is measured before anything of it is copied: what a step keeps and writes
// grows with the messages' size.
std::vector<WeixinInboundEnvelope> deliverable_messages(const nlohmann::json& msgs,
                                                        const WeixinConfig& config,
                                                        std::uint64_t& left_out) {
  std::vector<WeixinInboundEnvelope> kept;
  kept.reserve(std::min(msgs.size(), kMaxMessagesPerAnswer));
  std::uint64_t over_count = 0;
  std::uint64_t over_message_bytes = 0;
  std::uint64_t over_total_bytes = 0;
  std::size_t total = 0;
  for (const auto& message : msgs) {
    // Only kept messages count towards this cap; ones refused for their size use no place. Once it
    // is reached the rest are counted unmeasured.
    if (kept.size() == kMaxMessagesPerAnswer) {
      ++over_count;
      continue;
    }
    // Each message falls under one counter at most. `total` grows only by what fits, so the
    // subtraction below cannot wrap. With 10 bytes left, a message of 15 is left out and a later
    // one of 8 still gets in, so the kept ones can have gaps between them.
    const std::size_t bytes = base::compact_json_length(message);
    if (bytes > kMaxMessageBytes) {
      ++over_message_bytes;
    } else if (bytes > kMaxMessagesBytes - total) {
      ++over_total_bytes;
    } else {
      total += bytes;
      // Messages the configuration refuses are kept and use up the caps as well; poll_once passes
      // over them.
      kept.push_back(normalize_inbound(message, config));
    }
  }
  left_out = over_count + over_message_bytes + over_total_bytes;
  if (left_out > 0) {
    // Only counts: the content is strangers'.
    base::log::warn(kLogTarget, "gateway messages left out",
                    {{"left_out", std::to_string(left_out)},
                     {"of", std::to_string(msgs.size())},
                     {"over_count", std::to_string(over_count)},
                     {"over_message_bytes", std::to_string(over_message_bytes)},
                     {"over_total_bytes", std::to_string(over_total_bytes)}});
  }
  return kept;
}

}  // namespace

// States, events and steps are written by the thousand in a long run, so
// they are built member by member: the brace form makes a two-element array
// for every member first.

std::string_view to_text(RuntimeStatus status) {
  switch (status) {
    case RuntimeStatus::kConnecting:
      return "connecting";
    case RuntimeStatus::kConnected:
      return "connected";
    case RuntimeStatus::kReconnecting:
      return "reconnecting";
    case RuntimeStatus::kDegraded:
      return "degraded";
  }
  return "connecting";
}

std::optional<RuntimeStatus> parse_runtime_status(std::string_view text) {
  for (auto status : kStatuses) {
    if (to_text(status) == text) return status;
  }
  return std::nullopt;
}

std::string_view to_text(RuntimeEventKind kind) {
  switch (kind) {
    case RuntimeEventKind::kStatusChanged:
      return "status_changed";
    case RuntimeEventKind::kMessageReceived:
      return "message_received";
    case RuntimeEventKind::kSessionExpired:
      return "session_expired";
    case RuntimeEventKind::kRetryScheduled:
      return "retry_scheduled";
    case RuntimeEventKind::kTransportRequested:
      return "transport_requested";
  }
  return "status_changed";
}

std::string_view to_text(UpdatesStatus status) {
  switch (status) {
    case UpdatesStatus::kOk:
      return "ok";
    case UpdatesStatus::kSessionExpired:
      return "session_expired";
    case UpdatesStatus::kRetryableError:
      return "retryable_error";
  }
  return "ok";
}

void to_json(nlohmann::json& out, const WeixinRuntimeState& state) {
  nlohmann::json::object_t object;
  object.emplace("status", to_text(state.status));
  object.emplace("cursor", state.cursor);
  object.emplace("timeout_ms", state.timeout_ms);
  object.emplace("consecutive_failures", state.consecutive_failures);
  out = std::move(object);
}

// Reads the keys in a fixed order and gives up at the first that is missing or wrong, so one error
// names one problem. Other keys are ignored. The time limit is taken as stored, in range or not;
// build_updates_request brings it into range.
Result<WeixinRuntimeState> read_runtime_state(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "struct WeixinRuntimeState"));
  }
  // The pointer leads into `value` and is good only as long as that lives. A key holding null
  // counts as present and is left to its reader to judge.
  auto field = [&](std::string_view key) -> Result<const nlohmann::json*> {
    auto it = value.find(key);
    if (it == value.end()) return Err(base::missing_field(key));
    return &*it;
  };
  WeixinRuntimeState state;
  auto status = field("status");
  if (!status) return Err(std::move(status).error());
  auto status_value = read_status(**status);
  if (!status_value) return Err(std::move(status_value).error());
  state.status = *status_value;

  auto cursor = field("cursor");
  if (!cursor) return Err(std::move(cursor).error());
  auto cursor_value = base::read_string(**cursor);
  if (!cursor_value) return Err(std::move(cursor_value).error());
  state.cursor = std::move(*cursor_value);

  auto timeout = field("timeout_ms");
  if (!timeout) return Err(std::move(timeout).error());
  auto timeout_value = base::read_u64(**timeout);
  if (!timeout_value) return Err(std::move(timeout_value).error());
  state.timeout_ms = *timeout_value;

  auto failures = field("consecutive_failures");
  if (!failures) return Err(std::move(failures).error());
  auto failures_value = base::read_u32(**failures);
  if (!failures_value) return Err(std::move(failures_value).error());
  state.consecutive_failures = *failures_value;
  return state;
}

void to_json(nlohmann::json& out, const WeixinRuntimeEvent& event) {
  nlohmann::json::object_t object;
  object.emplace("kind", to_text(event.kind));
  object.emplace("status", to_text(event.status));
  object.emplace("action", event.action);
  object.emplace("cursor", event.cursor);
  object.emplace("timeout_ms", event.timeout_ms);
  object.emplace("consecutive_failures", event.consecutive_failures);
  object.emplace("message", event.message ? nlohmann::json(*event.message) : nlohmann::json());
  out = std::move(object);
}

void to_json(nlohmann::json& out, const WeixinUpdatesResult& result) {
  out = nlohmann::json{
      {"status", to_text(result.status)},
      {"next_cursor", result.next_cursor},
      {"messages", result.messages},
  };
  write_optional(out, "timeout_ms", result.timeout_ms);
  write_optional(out, "error_code", result.error_code);
  // Written only when something was left out, whereas the two optional keys above are present as
  // null.
  if (result.messages_left_out > 0) out["messages_left_out"] = result.messages_left_out;
}

void to_json(nlohmann::json& out, const WeixinPollOnceResult& result) {
  out = nlohmann::json{{"state", result.state}, {"events", result.events}};
}

void to_json(nlohmann::json& out, const WeixinRuntimeStep& step) {
  nlohmann::json::object_t object;
  object.emplace("index", step.index);
  object.emplace("status", to_text(step.status));
  object.emplace("cursor", step.cursor);
  object.emplace("timeout_ms", step.timeout_ms);
  object.emplace("consecutive_failures", step.consecutive_failures);
  object.emplace("emitted_messages", step.emitted_messages);
  object.emplace("action", step.action);
  out = std::move(object);
}

void to_json(nlohmann::json& out, const WeixinRuntimeSimulation& simulation) {
  out = nlohmann::json{
      {"initial", simulation.initial},
      {"steps", simulation.steps},
      {"final_state", simulation.final_state},
  };
}

void to_json(nlohmann::json& out, const WeixinLivePollOnceResult& result) {
  out = nlohmann::json{
      {"request", result.request},
      {"state", result.state},
      {"events", result.events},
  };
}

void to_json(nlohmann::json& out, const WeixinRuntimeRunResult& result) {
  out = nlohmann::json{
      {"initial", result.initial},
      {"requests", result.requests},
      {"events", result.events},
      {"final_state", result.final_state},
  };
}

void to_json(nlohmann::json& out, const WeixinPollResult& result) {
  out = nlohmann::json{{"status", result.status}};
  write_optional(out, "account_id", result.account_id);
  write_optional(out, "token", result.token);
  write_optional(out, "base_url", result.base_url);
  write_optional(out, "user_id", result.user_id);
  write_optional(out, "redirect_host", result.redirect_host);
  write_optional(out, "message", result.message);
}

std::uint64_t clamp_poll_timeout(std::uint64_t timeout_ms) {
  return std::clamp(timeout_ms, kMinPollTimeoutMs, kMaxPollTimeoutMs);
}

WeixinTransportRequest build_updates_request(const WeixinRuntimeState& state,
                                             const WeixinConfig& config) {
  return WeixinTransportRequest{
      .endpoint = std::string(kGetUpdatesEndpoint),
      // A state stored before the range held may carry any value.
      .timeout_ms = clamp_poll_timeout(state.timeout_ms),
      .token = config.token,
      .payload = nlohmann::json{{"get_updates_buf", state.cursor}},
  };
}

Result<WeixinUpdatesResult> parse_updates_response(const nlohmann::json& response,
                                                   const WeixinConfig& config) {
  if (!response.is_object()) return Err(std::string("params.response must be an object"));
  // A missing or unusable code reads as 0, so the answer {} is a success without messages.
  const std::int64_t ret = i64_field(response, "ret").value_or(0);
  const std::int64_t errcode = i64_field(response, "errcode").value_or(0);

  WeixinUpdatesResult result;
  result.next_cursor = string_field(response, "get_updates_buf");
  // Tested before the class, so an overlong cursor fails an error answer too. It is refused whole,
  // since a shortened one would be a different cursor.
  if (result.next_cursor.size() > kMaxCursorBytes) {
    return Err("get_updates_buf of " + std::to_string(result.next_cursor.size()) +
               " bytes is longer than the " + std::to_string(kMaxCursorBytes) + " accepted");
  }
  result.timeout_ms = u64_field(response, "longpolling_timeout_ms");
  if (errcode == kSessionExpiredCode || ret == kSessionExpiredCode) {
    result.status = UpdatesStatus::kSessionExpired;
  } else if (ret != 0 || errcode != 0) {
    result.status = UpdatesStatus::kRetryableError;
  } else {
    result.status = UpdatesStatus::kOk;
  }
  if (result.status != UpdatesStatus::kOk) {
    // `errcode` goes first: ret -14 with errcode 5 is an expired session reported with code 5, ret
    // -14 alone with -14.
    result.error_code = errcode != 0 ? errcode : ret;
    return result;
  }
  auto msgs = response.find("msgs");
  // No "msgs" is an ordinary empty poll, not an error. An error answer has returned above, so its
  // messages are not read.
  if (msgs == response.end() || !msgs->is_array()) return result;
  result.messages = deliverable_messages(*msgs, config, result.messages_left_out);
  return result;
}

// An error comes back before anything is changed, and without an event: turning it into a counted
// failure is the caller's part, as poll_once_with_transport_for_request does. An answer with an
// empty cursor keeps the old one, so the next poll asks from the same place.
Result<WeixinPollOnceResult> poll_once(WeixinRuntimeState state, const nlohmann::json& response,
                                       const WeixinConfig& config) {
  auto parsed = parse_updates_response(response, config);
  if (!parsed) return Err(std::move(parsed).error());
  WeixinUpdatesResult& updates = *parsed;

  // The cursor and the time limit move for every class, errors included.
  if (!updates.next_cursor.empty()) state.cursor = std::move(updates.next_cursor);
  // A limit of 0 becomes kMinPollTimeoutMs; without one in the answer the current limit stays.
  if (updates.timeout_ms) state.timeout_ms = clamp_poll_timeout(*updates.timeout_ms);

  WeixinPollOnceResult result;
  switch (updates.status) {
    case UpdatesStatus::kSessionExpired:
      state.status = RuntimeStatus::kDegraded;
      state.consecutive_failures = 0;
      result.events.push_back(
          event_of(state, RuntimeEventKind::kSessionExpired, "wait_for_reauth"));
      break;
    case UpdatesStatus::kRetryableError:
      state.status = RuntimeStatus::kReconnecting;
      // Counted before the event is made: a count of 2 becomes 3 and the event already says
      // "backoff_retry".
      state.consecutive_failures = one_more_failure(state.consecutive_failures);
      result.events.push_back(event_of(state, RuntimeEventKind::kRetryScheduled,
                                       std::string(retry_prefix(state.consecutive_failures))));
      break;
    case UpdatesStatus::kOk: {
      // Remembered because the next line overwrites it; "connected" is announced only on a change
      // from another status.
      const RuntimeStatus before = state.status;
      state.status = RuntimeStatus::kConnected;
      state.consecutive_failures = 0;
      if (before != RuntimeStatus::kConnected) {
        result.events.push_back(event_of(state, RuntimeEventKind::kStatusChanged, "connected"));
      }
      if (updates.messages_left_out > 0) {
        result.events.push_back(event_of(
            state, RuntimeEventKind::kStatusChanged,
            std::string(kMessagesLeftOutAction) + ":" + std::to_string(updates.messages_left_out)));
      }
      // Set by an admitted message only: three refused ones end in "idle", like none at all.
      bool emitted = false;
      for (auto& envelope : updates.messages) {
        if (!envelope.allow) continue;
        emitted = true;
        result.events.push_back(event_of(state, RuntimeEventKind::kMessageReceived, "emit_message",
                                         std::move(envelope)));
      }
      if (!emitted) {
        // The kind is status_changed although the status may be the same, so a host tells a quiet
        // poll by the action.
        result.events.push_back(event_of(state, RuntimeEventKind::kStatusChanged, "idle"));
      }
      break;
    }
  }
  result.state = std::move(state);
  return result;
}

// Starts from a default state and stops at the first answer poll_once rejects, dropping the steps
// made so far; WeixinRuntime counts such an answer as a failure and goes on.
Result<WeixinRuntimeSimulation> simulate_runtime(const std::vector<nlohmann::json>& responses,
                                                 const WeixinConfig& config) {
  WeixinRuntimeSimulation simulation;
  WeixinRuntimeState state = simulation.initial;
  simulation.steps.reserve(responses.size());
  for (std::size_t index = 0; index < responses.size(); ++index) {
    auto step = poll_once(std::move(state), responses[index], config);
    if (!step) return Err(std::move(step).error());
    state = std::move(step->state);
    std::uint64_t emitted = 0;
    for (const auto& event : step->events) {
      if (event.kind == RuntimeEventKind::kMessageReceived) ++emitted;
    }
    // The action is that of the last event. As messages follow "connected" and the left-out
    // notice, a first poll with one admitted message shows "emit_message", without one "idle".
    simulation.steps.push_back(WeixinRuntimeStep{
        .index = index,
        .status = state.status,
        .cursor = state.cursor,
        .timeout_ms = state.timeout_ms,
        .consecutive_failures = state.consecutive_failures,
        .emitted_messages = emitted,
        .action = step->events.empty() ? std::string("idle") : step->events.back().action,
    });
  }
  simulation.final_state = std::move(state);
  return simulation;
}

// Keeps cursor and time limit. With 2 failures before and the error "timed out", the count becomes
// 3 and the action "backoff_retry:timed out"; a retryable answer in poll_once gives the prefix
// alone.
WeixinPollOnceResult apply_transport_error(WeixinRuntimeState state, std::string_view error) {
  state.status = RuntimeStatus::kReconnecting;
  state.consecutive_failures = one_more_failure(state.consecutive_failures);
  std::string action(retry_prefix(state.consecutive_failures));
  action += ':';
  action += error;
  WeixinPollOnceResult result;
  result.events.push_back(event_of(state, RuntimeEventKind::kRetryScheduled, std::move(action)));
  result.state = std::move(state);
  return result;
}

Result<WeixinPollResult> parse_poll_result(const nlohmann::json& response,
                                           std::string_view default_base_url) {
  if (!response.is_object()) return Err(std::string("params.response must be an object"));
  WeixinPollResult result;
  result.status = string_field(response, "status");
  if (result.status == "confirmed") {
    std::string account_id = string_field(response, "ilink_bot_id");
    std::string token = string_field(response, "bot_token");
    // A confirmation needs both account id and token and fails without them; the other outcomes
    // are not errors, whatever they lack.
    if (account_id.empty() || token.empty()) {
      return Err(std::string("confirmed poll result missing ilink_bot_id or bot_token"));
    }
    result.account_id = std::move(account_id);
    result.token = std::move(token);
    result.base_url = trimmed_url_field(response, "baseurl", default_base_url);
    result.user_id = optional_string_field(response, "ilink_user_id");
  } else if (result.status == "scaned_but_redirect") {
    // The comparison uses this very spelling; another would send redirect answers to the branch
    // below, and the host would be lost.
    result.redirect_host = optional_string_field(response, "redirect_host");
  } else {
    // Statuses not named above, an absent one included, end here. The first key with a usable text
    // wins, in this order: {"message": "a", "desc": "b"} gives "a".
    for (const char* key : {"errmsg", "error_msg", "message", "desc"}) {
      if (auto text = optional_string_field(response, key)) {
        result.message = std::move(text);
        break;
      }
    }
  }
  return result;
}

WeixinRuntime::WeixinRuntime(WeixinRuntimeState state, WeixinConfig config)
    : state_(std::move(state)), config_(std::move(config)) {}

// Reads the state of the moment, so a request built before an exchange and posted after it would
// ask from the old cursor.
WeixinTransportRequest WeixinRuntime::build_request() const {
  return build_updates_request(state_, config_);
}

// Stores a new state on every path and does not return an error: a failed post and an unusable
// answer both become a retry event. The request comes from the caller and is not matched against
// the state.
WeixinPollOnceResult WeixinRuntime::poll_once_with_transport_for_request(
    WeixinTransport& transport, WeixinTransportRequest request, std::stop_token stop) {
  auto answer = transport.post(request, stop);
  if (!answer) {
    WeixinPollOnceResult folded = apply_transport_error(state_, answer.error());
    state_ = folded.state;
    return folded;
  }
  auto step = poll_once(state_, *answer, config_);
  if (!step) {
    // An answer that is not an object, or whose cursor is over its cap,
    // counts as a failed exchange: the cursor stays, so the next poll asks
    // again.
    WeixinPollOnceResult folded = apply_transport_error(state_, step.error());
    state_ = folded.state;
    return folded;
  }
  state_ = step->state;
  // Put in front though made last: it comes first in the list but shows the cursor and status
  // after the answer. Failed exchanges carry no such event.
  step->events.insert(step->events.begin(),
                      event_of(state_, RuntimeEventKind::kTransportRequested, "fetch_updates"));
  return std::move(*step);
}

WeixinSequenceRun WeixinRuntime::run_sequence(SequenceTransport& transport) {
  WeixinSequenceRun run;
  // Taken once, so the run makes this many exchanges whether they succeed or not.
  const std::size_t polls = transport.remaining();
  for (std::size_t i = 0; i < polls; ++i) {
    // The request is built anew each turn and so carries the cursor the exchange before it stored.
    WeixinPollOnceResult step = poll_once_with_transport_for_request(transport, build_request());
    run.events.insert(run.events.end(), std::make_move_iterator(step.events.begin()),
                      std::make_move_iterator(step.events.end()));
  }
  run.requests = transport.requests();
  return run;
}

}  // namespace tessaron::core::weixin
