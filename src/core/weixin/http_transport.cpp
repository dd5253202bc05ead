/*
 * Posts one request to the gateway and returns the JSON value of its answer or a failure text.
 * Headers are built and checked before anything is sent; then the head and the body are read, and
 * the status is judged before the body is parsed as JSON. Library messages and error bodies pass
 * through redaction with the request's token before they enter a failure text. The transport holds
 * only the address and the client options, and each post makes its own client.
 */
#include "core/weixin/http_transport.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/http_status.h"
#include "base/json_write.h"
#include "base/redact.h"
#include "base/strict_json.h"
#include "base/uuid.h"

namespace tessaron::core::weixin {
namespace {

constexpr std::string_view kClientVersion = "131584";  // 0x20200
// Limit on how much of an error answer's body is quoted in the failure text.
constexpr std::size_t kErrorBodyChars = 200;

// Why `value` cannot be a header value: the first control byte (other than
// tab) and its position. Never quotes the value, which may be a secret.
std::optional<std::string> header_value_fault(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Without the cast to unsigned char, bytes from 0x80 up could be negative and count as below
    // 0x20; as it is, UTF-8 text passes.
    auto c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      char text[64];
      // The text takes at most 46 characters with a 20-digit position, so it fits the buffer.
      std::snprintf(text, sizeof text, "control byte 0x%02X at byte %zu", c, i);
      return std::string(text);
    }
  }
  return std::nullopt;
}

std::chrono::milliseconds time_limit(std::uint64_t timeout_ms) {
  // The cap keeps the cast below from turning a huge timeout negative. Where long has 32 bits, it
  // is 2147483647 ms, about 24.8 days.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kMax)));
}

}  // namespace

// Joins with exactly one "/" between the parts when the endpoint does not begin with one: "base//"
// and "x" give "base/x".
std::string gateway_url(std::string_view base_url, std::string_view endpoint) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += '/';
  url += endpoint;
  return url;
}

std::string gateway_body(const nlohmann::json& payload) {
  if (!payload.is_object()) return base::dump_lossy(payload);
  // Works on a copy, so a request echoed to the host shows its payload without `base_info`. A
  // `base_info` already in the payload is replaced.
  nlohmann::json body = payload;
  body["base_info"] = nlohmann::json{{"channel_version", "2.2.0"}};
  return base::dump_lossy(body);
}

std::string new_uin() {
  std::string uuid = base::new_uuid_v4();
  std::string uin;
  // A UUID's text has 36 characters, 4 of them dashes, which leaves 32.
  uin.reserve(32);
  for (char c : uuid) {
    if (c != '-') uin += c;
  }
  return uin;
}

HttpWeixinTransport::HttpWeixinTransport(std::string base_url, base::HttpClientOptions options)
    : base_url_(std::move(base_url)), options_(std::move(options)) {}

base::Result<nlohmann::json> HttpWeixinTransport::post(const WeixinTransportRequest& request,
                                                       std::stop_token stop) {
  const std::string& endpoint = request.endpoint;
  const std::string prefix = "iLink POST " + endpoint;
  // What the HTTP library says may quote the address, a proxy's or the
  // gateway's words: the token is taken out of it, not out of the fixed
  // words around it.
  auto library_failure = [&](std::string_view what, const base::HttpError& error) {
    return base::Err(prefix + std::string(what) +
                     base::redact_secret(error.message, request.token));
  };

  std::string uin = new_uin();
  std::optional<std::string> authorization;
  if (!request.token.empty()) authorization = "Bearer " + request.token;

  // Checked here, before the HTTP layer's own check, so that the failure
  // names the header (and a token with CR LF can never add header lines).
  if (auto fault = header_value_fault(uin)) {
    return base::Err("invalid X-WECHAT-UIN header: " + *fault);
  }
  if (auto fault = header_value_fault(kClientVersion)) {
    return base::Err("invalid iLink-App-ClientVersion header: " + *fault);
  }
  if (authorization) {
    // The position counts from 0 and includes "Bearer ", so a token that begins with CR is
    // reported as "control byte 0x0D at byte 7".
    if (auto fault = header_value_fault(*authorization)) {
      return base::Err("invalid Authorization header: " + *fault);
    }
  }

  base::HttpRequest http;
  http.url = gateway_url(base_url_, endpoint);
  http.method = base::HttpMethod::kPost;
  http.headers = {
      {"Content-Type", "application/json"},
      {"AuthorizationType", "ilink_bot_token"},
      {"X-WECHAT-UIN", std::move(uin)},
      {"iLink-App-Id", "bot"},
      {"iLink-App-ClientVersion", std::string(kClientVersion)},
  };
  if (authorization) http.headers.push_back({"Authorization", std::move(*authorization)});
  http.body = gateway_body(request.payload);
  http.total_timeout = time_limit(request.timeout_ms);
  http.max_redirects = 0;

  base::HttpClient client(options_);
  base::HttpStream stream = client.stream(std::move(http));
  if (auto head = stream.wait_head(stop); !head) return library_failure(" failed: ", head.error());
  // Asks for one byte more than the limit, so that a body of exactly the limit, which is accepted,
  // can be told from a longer one.
  auto bytes = stream.read_body(kMaxGatewayBodyBytes + 1, stop);
  if (!bytes) return library_failure(" read body failed: ", bytes.error());
  if (bytes->size() > kMaxGatewayBodyBytes) {
    return base::Err(prefix + " read body failed: body exceeds 64 MiB");
  }
  std::string_view content_type = stream.headers().first("content-type").value_or("");
  // Decoded before the status is looked at, because both the error text and the JSON parser need
  // it.
  std::string text = base::decode_body_text(*bytes, content_type);
  std::string().swap(*bytes);  // the raw bytes are not needed beside the text

  const int status = stream.status();
  // A redirect answer such as 302 fails here as well.
  if (status < 200 || status > 299) {
    std::string message = prefix + " HTTP " + std::to_string(status) + " ";
    message += base::http_reason_phrase(status).value_or("<unknown status code>");
    message += ": ";
    // The full text is passed with the token and the limit. Cutting it first could split a token
    // at the edge, and the remaining part would no longer match.
    message += base::redacted_prefix(text, request.token, kErrorBodyChars);
    return base::Err(std::move(message));
  }

  const base::StrictJsonOptions options{.replace_lone_surrogates = true,
                                        .max_values = kMaxGatewayAnswerValues};
  auto value = base::parse_strict_json_value(text, options);
  if (!value) return base::Err(prefix + " invalid json: " + value.error());
  return std::move(*value);
}

}  // namespace tessaron::core::weixin
