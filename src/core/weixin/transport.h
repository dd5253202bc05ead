#pragma once

// One exchange with the WeChat bot gateway: a JSON POST described by a
// WeixinTransportRequest, carried out by a WeixinTransport. Two
// implementations: HttpWeixinTransport (core/weixin/http_transport.h) talks
// to the gateway; SequenceTransport replays answers and failures scripted by
// the host.

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tessaron::core::weixin {

struct WeixinTransportRequest {
  // Path of the gateway operation below the base address, without a leading
  // "/" ("ilink/bot/getupdates").
  std::string endpoint{};
  // Limit of the whole exchange (sending, waiting, reading the answer).
  std::uint64_t timeout_ms = 0;
  // The bot token; empty: no Authorization header.
  std::string token{};
  // The body as built by the caller, before "base_info" is added.
  nlohmann::json payload{};

  bool operator==(const WeixinTransportRequest&) const = default;
};

// {"endpoint", "payload", "timeout_ms", "token"}; the token is written
// unchanged (the host owns it and passed it in).
void to_json(nlohmann::json& out, const WeixinTransportRequest& request);

// A request that was posted and the gateway's answer.
struct WeixinTransportResponse {
  WeixinTransportRequest request{};
  nlohmann::json response{};
};

// {"request", "response"}.
void to_json(nlohmann::json& out, const WeixinTransportResponse& response);

// The gateway as the channel sees it.
class WeixinTransport {
 public:
  virtual ~WeixinTransport() = default;
  // Posts `request` and blocks the calling thread until the gateway's JSON
  // answer arrives or the exchange fails; a failure is its display text.
  // The request's time limit ends the exchange, and so does a stop request
  // on `stop` (a failure; the caller tells it apart by the token).
  virtual base::Result<nlohmann::json> post(const WeixinTransportRequest& request,
                                            std::stop_token stop) = 0;
};

// One scripted step: an answer (any JSON value) or a failure text.
struct TransportFailure {
  std::string message;
  bool operator==(const TransportFailure&) const = default;
};
using TransportStep = std::variant<nlohmann::json, TransportFailure>;

// Replays its steps, one per post, in order, and logs every request posted
// (also once the steps have run out, when a post fails with "sequence
// transport exhausted"). Used by one caller at a time.
class SequenceTransport : public WeixinTransport {
 public:
  explicit SequenceTransport(std::vector<TransportStep> steps);

  // Answers at once; `stop` is not looked at.
  base::Result<nlohmann::json> post(const WeixinTransportRequest& request,
                                    std::stop_token stop) override;

  // Steps not yet consumed.
  std::size_t remaining() const { return steps_.size(); }
  // Copies of the requests posted so far, in order.
  const std::vector<WeixinTransportRequest>& requests() const { return log_; }

 private:
  std::deque<TransportStep> steps_;
  std::vector<WeixinTransportRequest> log_;
};

// Reads the host's script: each element an object with "response" (any
// value, null included; it wins over "error") or a string "error" (kept
// untrimmed). The first bad element fails the whole script with
// "sequence[{index}] must be an object" or "sequence[{index}] must include
// either response or error", {index} counted from 0.
base::Result<std::vector<TransportStep>> parse_transport_sequence(
    const std::vector<nlohmann::json>& elements);

}  // namespace tessaron::core::weixin
