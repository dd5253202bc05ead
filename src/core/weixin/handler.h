#pragma once

// The request methods of the WeChat channel. A host runs a bot account
// through them; the system keeps nothing between calls (the host passes the
// configuration, the poll state or the batch with every call).
//
//   "weixin.normalize-config"        {config}                  -> the configuration
//   "weixin.parse-poll-result"       {response, base_url?}     -> WeixinPollResult
//   "weixin.build-updates-request"   {config, state}           -> WeixinTransportRequest
//   "weixin.parse-updates-response"  {response, config}        -> WeixinUpdatesResult
//   "weixin.poll-once"               {config, response, state} -> WeixinPollOnceResult
//   "weixin.simulate-runtime"        {config, responses: []}   -> WeixinRuntimeSimulation
//   "weixin.run-transport-sequence"  {config, state, sequence: []}
//                                                              -> WeixinRuntimeRunResult
//   "weixin.normalize-inbound"       {message, config}         -> WeixinInboundEnvelope
//   "weixin.plan-batch"              {current?, entry, policy?} -> WeixinBatchPlan
//   "weixin.poll-live-once"          {config, state}           -> WeixinLivePollOnceResult
//   "weixin.send-text-live"          {config, to, text, context_token?}
//                                    -> {message_id, request, response}
//   "weixin.send-media-live"         {config, to, item, context_token?}
//                                    -> {message_id, request, response}
//   "weixin.get-upload-url-live"     {config, upload: {}}      -> {request, response}
//
// The four "-live" methods make one HTTP exchange with the gateway at the
// configuration's base_url, each on a transport of its own; they block their
// request thread (the long poll for up to the state's timeout_ms held to 1 s
// .. 5 min, the others up to 15 s) and share nothing, so calls may overlap.
// A stop request on their token ends the exchange at once: -3 "request
// cancelled" (a poll that already had its answer still answers it; a send
// cut off may have reached the gateway). Results echo the request with its
// token (the host supplied it); nothing here logs params, requests or
// results, and no failure text or log line carries the token.
//
// Errors: -1 "unknown weixin method: {method}" for any other name (compared
// exactly); -2 for everything else: "missing params" (params absent or null;
// never for normalize-config), "missing params.{name}", "invalid
// params.{state|current|entry|policy}: {reason}", "params.response must be an
// object", the login result's and the script's failure texts, and the
// transport's failure texts for the send and upload methods. The long poll
// and the scripted run report gateway and transport failures as events, not
// errors. Params that are not an object read as an object without keys.

#include <stop_token>

#include "base/protocol.h"

namespace tessaron::core::weixin {

// Answers one request whose method begins with "weixin."; the response
// carries the request's id. `cancel` reaches the four live methods (the
// others answer at once). Thread-safe; never throws (apart from
// std::bad_alloc).
base::Response handle_weixin_request(const base::Request& request, std::stop_token cancel = {});

// The handlers of the single methods, as routed by handle_weixin_request.
base::Response cmd_normalize_config(const base::Request& request);
base::Response cmd_parse_poll_result(const base::Request& request);
base::Response cmd_build_updates_request(const base::Request& request);
base::Response cmd_parse_updates_response(const base::Request& request);
base::Response cmd_poll_once(const base::Request& request);
base::Response cmd_simulate_runtime(const base::Request& request);
base::Response cmd_run_transport_sequence(const base::Request& request);
base::Response cmd_normalize_inbound(const base::Request& request);
base::Response cmd_plan_batch(const base::Request& request);
base::Response cmd_poll_live_once(const base::Request& request, std::stop_token cancel = {});
base::Response cmd_send_text_live(const base::Request& request, std::stop_token cancel = {});
base::Response cmd_send_media_live(const base::Request& request, std::stop_token cancel = {});
base::Response cmd_get_upload_url_live(const base::Request& request, std::stop_token cancel = {});

}  // namespace tessaron::core::weixin
