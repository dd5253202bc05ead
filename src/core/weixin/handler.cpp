/*
 * Finds the handler for a request in a table of names; the handler turns the params into typed
 * values, runs the channel function and wraps the outcome in a response. Params are checked in a
 * fixed order and the first fault is returned, so a bad request fails before any exchange with the
 * gateway. The live handlers build a gateway request, post it on a new transport and echo it
 * beside the answer. Configuration and state come from the params of the call, so the handlers
 * share no mutable data.
 */
#include "core/weixin/handler.h"

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "core/weixin/batch.h"
#include "core/weixin/config.h"
#include "core/weixin/http_transport.h"
#include "core/weixin/inbound.h"
#include "core/weixin/outbound.h"
#include "core/weixin/runtime.h"
#include "core/weixin/transport.h"

namespace tessaron::core::weixin {
namespace {

using base::Request;
using base::Response;

// The params of a request, or none when they are absent or null. Params
// that are not an object read as an object without keys.
class Params {
 public:
  // Keeps a pointer into the request's params, not a copy, so the request must outlive this object
  // and the pointers it hands out. `present_` is declared before `object_` and therefore
  // initialised first, which the second initialiser relies on. Params of [] give a true `present_`
  // and a null `object_`: there is no "missing params", but every lookup misses.
  explicit Params(const Request& request)
      : present_(request.params.has_value() && !request.params->is_null()),
        object_(present_ && request.params->is_object() ? &*request.params : nullptr) {}

  bool present() const { return present_; }

  // The member `key`, JSON null included; nullptr when missing.
  const nlohmann::json* get(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  // The configuration, the defaults when absent.
  WeixinConfig config() const {
    // An explicit null is found by `get` and goes through normalize_config_value, which gives the
    // defaults for a non-object, so null and a missing key end alike.
    const nlohmann::json* value = get("config");
    return value == nullptr ? WeixinConfig{} : normalize_config_value(*value);
  }

  // A string member trimmed at both ends; "" for another kind or missing.
  std::string trimmed(std::string_view key) const {
    // The caller cannot tell blank, missing and non-string apart. The handlers report "" as a
    // missing param, except for `context_token`, where it means that there is none.
    const nlohmann::json* value = get(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(base::trim_unicode(value->get_ref<const std::string&>()));
  }

  // The elements of the array member `key`; nullptr when it is missing or
  // not an array.
  const nlohmann::json::array_t* array(std::string_view key) const {
    const nlohmann::json* value = get(key);
    if (value == nullptr || !value->is_array()) return nullptr;
    // Points at the array inside the request, so a long list is not copied here.
    return &value->get_ref<const nlohmann::json::array_t&>();
  }

 private:
  bool present_;
  const nlohmann::json* object_;
};

// Carries the request's id so that the host can match the failure to its call. The message goes
// out in the response, so callers must keep secrets out of it.
Response invalid(const Request& request, std::string message) {
  return Response::err(request.id, base::kErrorInvalidRequest, std::move(message));
}

Response missing_params(const Request& request) { return invalid(request, "missing params"); }

// The result, or its failure text as a -2 error.
template <class T>
Response answer(const Request& request, base::Result<T> result) {
  if (!result) return invalid(request, std::move(result).error());
  return Response::ok(request.id, *result);
}

// The state, or the initial state when absent; JSON null is present and
// invalid.
base::Result<WeixinRuntimeState> read_state(const Params& params) {
  const nlohmann::json* value = params.get("state");
  if (value == nullptr) return WeixinRuntimeState{};
  // The reader's reason gets its prefix here, so handlers pass the text on through `invalid`
  // without adding to it.
  auto state = read_runtime_state(*value);
  if (!state) return base::Err("invalid params.state: " + state.error());
  return state;
}

// Turns "" into nullopt, so that the message builders see either a real token or none, not an
// empty one.
std::optional<std::string> context_token(const Params& params) {
  std::string token = params.trimmed("context_token");
  if (token.empty()) return std::nullopt;
  return token;
}

// Has an error code of its own, kErrorFailed, where bad params and gateway failures use
// kErrorInvalidRequest: the host can tell its own cancel by the code.
Response cancelled(const Request& request) {
  return Response::err(request.id, base::kErrorFailed, "request cancelled");
}

// Posts one send or upload request on a transport of its own. The failure
// text names the endpoint and the cause, never the token.
base::Result<nlohmann::json> post_live(const WeixinConfig& config,
                                       const WeixinTransportRequest& request,
                                       std::stop_token cancel) {
  HttpWeixinTransport transport(config.base_url);
  auto posted = transport.post(request, cancel);
  // A failure after the host's cancel is expected and is not logged as a gateway fault. Only the
  // endpoint and the error text are logged, because the request itself holds the token.
  if (!posted && !cancel.stop_requested()) {
    base::log::warn(kLogTarget, "gateway request failed",
                    {{"endpoint", request.endpoint}, {"error", posted.error()}});
  }
  return posted;
}

// A failed send or upload: the host's cancel, or the transport's text. A
// send that was cut off may still have reached the gateway.
Response failed_post(const Request& request, std::string error, std::stop_token cancel) {
  // The stop token decides, not the error text, so a failure with another cause also reads as
  // cancelled if the host's cancel has arrived by now.
  if (cancel.stop_requested()) return cancelled(request);
  return invalid(request, std::move(error));
}

Response send_message(const Request& request, const WeixinConfig& config,
                      WeixinTransportRequest message, std::string client_id,
                      std::stop_token cancel) {
  // The message is lent to the post and moved into the result only afterwards, because the result
  // echoes it. `message_id` is the client id the caller put into the message, not an id read from
  // the gateway's answer.
  auto posted = post_live(config, message, cancel);
  if (!posted) return failed_post(request, std::move(posted).error(), cancel);
  return Response::ok(request.id, WeixinSendResult{.message_id = std::move(client_id),
                                                   .request = std::move(message),
                                                   .response = std::move(*posted)});
}

using Handler = Response (*)(const Request&, std::stop_token);

// A method that makes no exchange has nothing to cancel.
template <Response (*F)(const Request&)>
Response without_exchange(const Request& request, std::stop_token /*cancel*/) {
  // The handler is a template argument, so each wrapped function still yields a plain pointer of
  // type Handler, which the constexpr table can hold.
  return F(request);
}

// `name` is a view, so it must refer to text that lasts as long as the table, such as a string
// literal.
struct Method {
  std::string_view name;
  Handler handler;
};

// The size must equal the number of entries. A smaller one does not compile; a larger one would
// leave entries with an empty name and a null handler, which a request with an empty method name
// would match. A handler without a stop token goes in through without_exchange, a live one
// directly.
constexpr std::array<Method, 13> kMethods = {{
    {"weixin.normalize-config", without_exchange<cmd_normalize_config>},
    {"weixin.parse-poll-result", without_exchange<cmd_parse_poll_result>},
    {"weixin.build-updates-request", without_exchange<cmd_build_updates_request>},
    {"weixin.parse-updates-response", without_exchange<cmd_parse_updates_response>},
    {"weixin.poll-once", without_exchange<cmd_poll_once>},
    {"weixin.simulate-runtime", without_exchange<cmd_simulate_runtime>},
    {"weixin.run-transport-sequence", without_exchange<cmd_run_transport_sequence>},
    {"weixin.normalize-inbound", without_exchange<cmd_normalize_inbound>},
    {"weixin.plan-batch", without_exchange<cmd_plan_batch>},
    {"weixin.poll-live-once", cmd_poll_live_once},
    {"weixin.send-text-live", cmd_send_text_live},
    {"weixin.send-media-live", cmd_send_media_live},
    {"weixin.get-upload-url-live", cmd_get_upload_url_live},
}};

}  // namespace

Response handle_weixin_request(const Request& request, std::stop_token cancel) {
  // The names are distinct, so the order of the table does not affect which handler is chosen. The
  // handler runs on the calling thread.
  for (const Method& method : kMethods) {
    if (method.name == request.method) return method.handler(request, cancel);
  }
  return Response::err(request.id, base::kErrorUnknownMethod,
                       "unknown weixin method: " + request.method);
}

Response cmd_normalize_config(const Request& request) {
  // The temporary Params ends with this statement, but the pointer stays valid because it points
  // into the request.
  const nlohmann::json* config = Params(request).get("config");
  // A missing config becomes JSON null and so gives the default record; this handler has no
  // failure path.
  return Response::ok(request.id, normalize_config_value(config ? *config : nullptr));
}

Response cmd_parse_poll_result(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const nlohmann::json* response = params.get("response");
  if (response == nullptr) return invalid(request, "missing params.response");
  // A param beside `response`, not the `baseUrl` of a config. Another kind of value is ignored
  // rather than refused: 5 gives the default address.
  const nlohmann::json* base_url = params.get("base_url");
  // Taken as given, blanks and all; only the default applies otherwise.
  const std::string default_base_url = base_url != nullptr && base_url->is_string()
                                           ? base_url->get<std::string>()
                                           : std::string(kDefaultBaseUrl);
  return answer(request, parse_poll_result(*response, default_base_url));
}

Response cmd_build_updates_request(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const WeixinConfig config = params.config();
  // The state may be left out for a first poll: read_state then gives the initial one. A state
  // that is present but unreadable is refused, not replaced by the initial one.
  auto state = read_state(params);
  if (!state) return invalid(request, std::move(state).error());
  return Response::ok(request.id, build_updates_request(*state, config));
}

Response cmd_parse_updates_response(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const nlohmann::json* response = params.get("response");
  if (response == nullptr) return invalid(request, "missing params.response");
  // A missing config is no fault here; the response is then parsed with the default record.
  return answer(request, parse_updates_response(*response, params.config()));
}

Response cmd_poll_once(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const WeixinConfig config = params.config();
  const nlohmann::json* response = params.get("response");
  // Tested before the state, so when both are wrong the host sees "missing params.response".
  if (response == nullptr) return invalid(request, "missing params.response");
  auto state = read_state(params);
  if (!state) return invalid(request, std::move(state).error());
  // The state is moved in, as it is not needed here again. The state in the result is the one the
  // host must pass with its next call.
  return answer(request, poll_once(std::move(*state), *response, config));
}

Response cmd_simulate_runtime(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const WeixinConfig config = params.config();
  const nlohmann::json::array_t* responses = params.array("responses");
  // An empty array passes this test; only a missing member or another kind is refused.
  if (responses == nullptr) return invalid(request, "missing params.responses");
  return answer(request, simulate_runtime(*responses, config));
}

Response cmd_run_transport_sequence(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  WeixinConfig config = params.config();
  auto state = read_state(params);
  if (!state) return invalid(request, std::move(state).error());
  const nlohmann::json::array_t* sequence = params.array("sequence");
  if (sequence == nullptr) return invalid(request, "missing params.sequence");
  // The whole script is parsed before the runtime exists, so a bad last step fails the request
  // before the first step has run.
  auto steps = parse_transport_sequence(*sequence);
  if (!steps) return invalid(request, std::move(steps).error());

  SequenceTransport transport(std::move(*steps));
  // The state is copied, not moved, because the original is returned as `initial`. `final_state`
  // is read from the runtime, so it must be taken after run_sequence has returned.
  WeixinRuntime runtime(*state, std::move(config));
  WeixinSequenceRun run = runtime.run_sequence(transport);
  return Response::ok(request.id, WeixinRuntimeRunResult{
                                      .initial = std::move(*state),
                                      .requests = std::move(run.requests),
                                      .events = std::move(run.events),
                                      .final_state = runtime.state(),
                                  });
}

Response cmd_normalize_inbound(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const nlohmann::json* message = params.get("message");
  // Only absence is refused. A null or non-object message still goes to normalize_inbound, which
  // returns an envelope and has no failure to report.
  if (message == nullptr) return invalid(request, "missing params.message");
  return Response::ok(request.id, normalize_inbound(*message, params.config()));
}

Response cmd_plan_batch(const Request& request) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  std::optional<WeixinBatchState> current;
  // A missing `current` leaves the optional empty, while an explicit null goes to the reader like
  // any other value.
  if (const nlohmann::json* value = params.get("current")) {
    auto read = read_batch_state(*value);
    if (!read) return invalid(request, "invalid params.current: " + read.error());
    current = std::move(*read);
  }
  const nlohmann::json* entry_value = params.get("entry");
  if (entry_value == nullptr) return invalid(request, "missing params.entry");
  auto entry = read_batch_entry(*entry_value);
  if (!entry) return invalid(request, "invalid params.entry: " + entry.error());
  // Starts with the type's own defaults, which hold when the params have no `policy`; a policy
  // that cannot be read is an error and does not fall back to them.
  WeixinBatchPolicy policy;
  if (const nlohmann::json* value = params.get("policy")) {
    auto read = read_batch_policy(*value);
    if (!read) return invalid(request, "invalid params.policy: " + read.error());
    policy = *read;
  }
  return Response::ok(request.id, plan_batch(current, *entry, policy));
}

Response cmd_poll_live_once(const Request& request, std::stop_token cancel) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  WeixinConfig config = params.config();
  auto state = read_state(params);
  if (!state) return invalid(request, std::move(state).error());

  // State and config are moved, so from here on they are reached through the runtime, as the
  // address is two lines below.
  WeixinRuntime runtime(std::move(*state), std::move(config));
  // Built once and kept, so the request echoed to the host is the very one that was posted, not
  // one built from the state after the poll.
  WeixinTransportRequest sent = runtime.build_request();
  HttpWeixinTransport transport(runtime.config().base_url);
  WeixinPollOnceResult step = runtime.poll_once_with_transport_for_request(transport, sent, cancel);
  // A poll the host cancelled did not fail at the gateway: no state comes
  // back, so the host keeps its own and its failure count does not grow. An
  // answer that arrived before the cancel is still delivered.
  const bool answered =
      !step.events.empty() && step.events.front().kind == RuntimeEventKind::kTransportRequested;
  // Both tests are needed. Without the first, a cancel just after the answer would discard
  // received events; without the second, a gateway failure, which belongs in the events, would
  // become an error response.
  if (!answered && cancel.stop_requested()) return cancelled(request);
  return Response::ok(request.id, WeixinLivePollOnceResult{
                                      .request = std::move(sent),
                                      .state = std::move(step.state),
                                      .events = std::move(step.events),
                                  });
}

Response cmd_send_text_live(const Request& request, std::stop_token cancel) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const WeixinConfig config = params.config();
  const std::string to = params.trimmed("to");
  const std::string text = params.trimmed("text");
  // Tested after trimming, so "  " counts as missing. The text that is sent is the trimmed one
  // too.
  if (to.empty()) return invalid(request, "missing params.to");
  if (text.empty()) return invalid(request, "missing params.text");
  // Made here and not in the builder because it is used twice: inside the message and as the
  // `message_id` of the response.
  std::string client_id = new_client_id();
  WeixinTransportRequest message =
      build_text_message_request(config, to, text, context_token(params), client_id);
  return send_message(request, config, std::move(message), std::move(client_id), cancel);
}

Response cmd_send_media_live(const Request& request, std::stop_token cancel) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const WeixinConfig config = params.config();
  const std::string to = params.trimmed("to");
  const nlohmann::json* item = params.get("item");
  // The content of the item is not checked here, and an explicit null passes. This test precedes
  // the one for `to`, so with both missing the host sees params.item.
  if (item == nullptr) return invalid(request, "missing params.item");
  if (to.empty()) return invalid(request, "missing params.to");
  std::string client_id = new_client_id();
  WeixinTransportRequest message =
      build_media_message_request(config, to, *item, context_token(params), client_id);
  return send_message(request, config, std::move(message), std::move(client_id), cancel);
}

Response cmd_get_upload_url_live(const Request& request, std::stop_token cancel) {
  const Params params(request);
  if (!params.present()) return missing_params(request);
  const WeixinConfig config = params.config();
  const nlohmann::json* upload = params.get("upload");
  // Stricter than for a media item: {} passes, while null, [] and a string are all reported as
  // missing.
  if (upload == nullptr || !upload->is_object()) return invalid(request, "missing params.upload");
  WeixinTransportRequest upload_request = build_upload_url_request(config, *upload);
  // Posts directly instead of through send_message, because an upload request has no client id to
  // return; failures are mapped the same way.
  auto posted = post_live(config, upload_request, cancel);
  if (!posted) return failed_post(request, std::move(posted).error(), cancel);
  return Response::ok(request.id, WeixinTransportResponse{.request = std::move(upload_request),
                                                          .response = std::move(*posted)});
}

}  // namespace tessaron::core::weixin
