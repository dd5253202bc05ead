#pragma once

// The error of every model request, and how a non-success HTTP response
// becomes one.
//
// The display text (`display()`) is a contract: the retry rules read the
// status ("HTTP 429") and the server's hint ("retry-after-ms=1500") out of it
// and match fixed phrases in it, and the agent loop looks for context-overflow
// phrases in it, but only in the server's own error answers (`error_answer`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"

namespace tessaron::ai {

enum class LlmErrorKind {
  kRequestFailed,    // "HTTP request failed: "
  kParseError,       // "Failed to parse response: "
  kStreamError,      // "Stream error: "
  kUnauthorized,     // "Unauthorized: "
  kRateLimited,      // "Rate limited: "
  kContextOverflow,  // "Context window overflow: "
};

// "RequestFailed", "ParseError", "StreamError", "Unauthorized", "RateLimited",
// "ContextOverflow".
std::string_view llm_error_kind_name(LlmErrorKind kind);
// The display prefix of the kind, e.g. "Stream error: ".
std::string_view llm_error_prefix(LlmErrorKind kind);

// One failure: a kind and the text it carries. A plain value.
struct LlmError {
  LlmErrorKind kind = LlmErrorKind::kStreamError;
  std::string message;

  static LlmError request_failed(std::string m) {
    return {LlmErrorKind::kRequestFailed, std::move(m)};
  }
  static LlmError parse_error(std::string m) { return {LlmErrorKind::kParseError, std::move(m)}; }
  static LlmError stream_error(std::string m) { return {LlmErrorKind::kStreamError, std::move(m)}; }
  static LlmError unauthorized(std::string m) {
    return {LlmErrorKind::kUnauthorized, std::move(m)};
  }
  static LlmError rate_limited(std::string m) { return {LlmErrorKind::kRateLimited, std::move(m)}; }
  static LlmError context_overflow(std::string m) {
    return {LlmErrorKind::kContextOverflow, std::move(m)};
  }

  // Set when the server answered the request with an error: a status
  // outside 200-299 (map_http_error) or an error event of the protocol.
  // Only such an answer can say that the request was too large for the
  // model's context; text the client made itself or quoted from a success
  // body (not_an_event_stream, a payload it could not parse) never does,
  // whatever it holds.
  bool error_answer = false;

  // The same error, marked as the server's error answer.
  LlmError answered() && {
    error_answer = true;
    return std::move(*this);
  }

  // The kind's prefix followed by the message, nothing else:
  // "Stream error: Request aborted".
  std::string display() const;
  // For diagnostics only: the kind's name and the message quoted (with `"`,
  // `\` and control characters escaped): `StreamError("Request aborted")`.
  std::string debug() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;
};

// Most bytes of an error body that are read; the rest is left unread.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

// Turns `response`, whose head has arrived with a status outside 200-299,
// into an error: "HTTP {status} retry-after-ms={hint}: {body}" when the
// headers carry a retry hint (see extract_retry_after_ms), "HTTP {status}:
// {body}" otherwise. The body is read (at most kMaxErrorBodyBytes) and decoded
// as text by its charset and byte-order mark, lossily; a body that cannot be
// read counts as empty. Kind: Unauthorized for 401 and 403, RateLimited for
// 429, RequestFailed otherwise; marked as an error answer. The body read is
// raced against `stop`: when it is stopped first, the result is StreamError
// "Request aborted" instead.
LlmError map_http_error(base::HttpStream response, std::stop_token stop);

// The text-building half of map_http_error, over a body already decoded
// (an error answer too).
LlmError http_status_error(int status, std::optional<std::uint64_t> retry_after_ms,
                           std::string_view body);

// Most bytes of the body quoted in the error for a success response that is
// not an event stream.
inline constexpr std::size_t kForeignBodyQuoteBytes = 200;

// Whether a success response may be read as server-sent events: its
// Content-Type is "text/event-stream" (letter case, parameters and white
// space aside) or absent. Any other declared type (an HTML login page, a
// proxy's notice, a plain JSON answer) is not a stream.
bool is_event_stream_type(std::optional<std::string_view> content_type);

// Whether a success response says it carries no body at all: status 204 or
// 205, or a Content-Length of zero.
bool declares_no_body(int status, const base::HttpHeaders& headers);

// RequestFailed "HTTP {status} with no body": a success response without a
// body (declares_no_body, or no content type and nothing read), which holds
// no message. The status in the text keeps the retry rules from repeating
// the request: the same answer would come again.
LlmError no_body(int status);

// Turns `response`, whose head has arrived with a status from 200 to 299
// and a content type that is_event_stream_type refuses, into the error
// RequestFailed "HTTP {status} with content type {type}, not an event
// stream: {start}", {type} being the header's value and {start} the
// body's text (decoded as map_http_error decodes, white space at both ends
// trimmed) cut to at most kForeignBodyQuoteBytes bytes at a character's
// start, "…" added when cut; at most 4 KiB of the body is read. The status in the
// text keeps the retry rules from repeating the request: the same answer
// would come again. Stopped while reading the body: StreamError "Request
// aborted".
LlmError not_an_event_stream(base::HttpStream response, std::stop_token stop);

// The server's retry hint in milliseconds, first match wins:
//  1. the first `retry-after-ms` value, when it is (untrimmed) an unsigned
//     decimal integer ("+" allowed, at least one digit, at most 2^64-1);
//  2. the first `retry-after` value, trimmed: an integer as above is seconds
//     (times 1000, saturating); otherwise an HTTP date (IMF-fixdate, RFC 850
//     or asctime form) later than `now` gives the whole milliseconds until it
//     (saturating);
//  3. nothing.
// A value with a byte other than visible ASCII or tab counts as absent, as
// does every malformed value. Never fails.
std::optional<std::uint64_t> extract_retry_after_ms(const base::HttpHeaders& headers,
                                                    std::chrono::system_clock::time_point now);
// The same, reading the system clock.
std::optional<std::uint64_t> extract_retry_after_ms(const base::HttpHeaders& headers);

// Seconds since the Unix epoch of an HTTP date in one of the three forms of
// HTTP/1.1 ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37
// GMT", "Sun Nov  6 08:49:37 1994"), years 1970 to 9999, with a week day that
// matches the date; nullopt for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace tessaron::ai
