#pragma once

// The gateway over HTTP(S): one POST per call, on a new HTTP client each
// time (no connection is shared between calls). The request's `timeout_ms`
// is the one limit over the whole exchange: 0 fails at once, values beyond
// what the clock can hold are clamped.
//
//   HttpWeixinTransport transport(config.base_url);
//   auto answer = transport.post(request, stop);   // JSON value, or a failure text
//
// What is sent: POST {base_url less trailing "/"}/{endpoint} with, in this
// order, Content-Type "application/json", AuthorizationType
// "ilink_bot_token", X-WECHAT-UIN (32 lower-case hex digits of a fresh
// version 4 UUID), iLink-App-Id "bot", iLink-App-ClientVersion "131584", and
// Authorization "Bearer {token}" when the token is not empty. The body is the
// payload as compact JSON, keys sorted, an object payload with "base_info"
// set to {"channel_version":"2.2.0"}. Redirects are not followed (a 3xx is an
// error status); proxies come from the environment.
//
// Failure texts, {endpoint} as requested:
//   "invalid X-WECHAT-UIN header: {reason}", "invalid iLink-App-ClientVersion
//   header: {reason}", "invalid Authorization header: {reason}" (a control
//   byte in the value; the reason names it and its position, never the value)
//   "iLink POST {endpoint} failed: {reason}"   (no answer: bad URL, connect,
//                                               TLS, time limit before the head)
//   "iLink POST {endpoint} read body failed: {reason}"  (broken or late body,
//                                               or more than 64 MiB)
//   "iLink POST {endpoint} HTTP {code} {phrase}: {first 200 characters of the body}"
//   "iLink POST {endpoint} invalid json: {reason}"  (also more than
//                                               kMaxGatewayAnswerValues values)
// A stop request ends any wait at once with the "failed" or "read body
// failed" text and the reason "Request aborted".
//
// The answer is read as strict JSON, except that a surrogate escape that is
// not half of a pair reads as U+FFFD, as malformed UTF-8 in the body does:
// encoders that cut an emoji in half emit such escapes, and one stranger's
// message must not make the whole answer unreadable.
//
// No failure text carries the token: where the parts that come from outside
// (the body excerpt, the HTTP library's reason, which may quote the address
// or a proxy) hold it, as given, JSON-escaped or percent-encoded
// (base::redact_secret), it reads "[redacted]", and the 200-character
// excerpt of a body is cut after that, so it never ends in the first part of
// the token either. The fixed words ("iLink POST", the endpoint, the status
// and its phrase) are never searched: a short token cannot mangle them.

#include <string>

#include "base/http.h"
#include "core/weixin/transport.h"

namespace tessaron::core::weixin {

// Largest answer body read; a longer one fails.
inline constexpr std::size_t kMaxGatewayBodyBytes = std::size_t{64} << 20;
// Most JSON values (scalars, arrays, objects) an answer may hold; more fails
// as invalid JSON. A generic value costs some hundred bytes however short its
// text, so this, not the body cap, bounds what many tiny values
// ("[0,0,0,...]") take: a few tens of MiB. It leaves 262 values for each of
// the 1,000 messages a poll may carry.
inline constexpr std::size_t kMaxGatewayAnswerValues = std::size_t{1} << 18;

class HttpWeixinTransport : public WeixinTransport {
 public:
  // `options` lets tests trust a throw-away certificate.
  explicit HttpWeixinTransport(std::string base_url, base::HttpClientOptions options = {});

  // Blocking; thread-safe (reads the transport only). The request's
  // `timeout_ms` bounds the whole exchange: 0 fails at once with "timed out"
  // before connecting; values beyond what the HTTP library takes are clamped.
  // A stop request on `stop` ends it at once.
  base::Result<nlohmann::json> post(const WeixinTransportRequest& request,
                                    std::stop_token stop) override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  base::HttpClientOptions options_;
};

// The URL of one post: `base_url` less every trailing "/", then "/", then
// `endpoint`.
std::string gateway_url(std::string_view base_url, std::string_view endpoint);

// The body of one post (see above).
std::string gateway_body(const nlohmann::json& payload);

// A fresh X-WECHAT-UIN value.
std::string new_uin();

}  // namespace tessaron::core::weixin
