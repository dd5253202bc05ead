#pragma once

// HTTP streaming client: one POST, its response head, then its body pulled
// chunk by chunk, every wait cancellable through a std::stop_token.
//
//   HttpClient client;
//   HttpStream s = client.stream({.url = "https://host/v1/x", .headers = {...}, .body = "{}"});
//   if (auto head = s.wait_head(stop); !head) return Err(head.error().message);
//   while (true) {
//     auto chunk = s.next_chunk(stop);        // bytes, end (nullopt) or an error
//     ...
//   }
//
// Transport facts: TLS with the system's trust store; proxies from HTTPS_PROXY / https_proxy
// (https URLs), HTTP_PROXY / http_proxy (http URLs, the upper-case form ignored when running as
// a CGI script, where it could be set by a request header) and NO_PROXY / no_proxy; no redirects
// followed; no overall time-out and, in effect, no connect time-out; no "Expect: 100-continue".
// Status and headers are those of the final response: interim 1xx answers and a proxy's CONNECT
// answer are not reported.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::base {

// One header field. Names compare case-insensitively; values are the bytes
// received (surrounding blanks removed) or to be sent.
struct HttpHeader {
  std::string name{};
  std::string value{};
};

// The header fields of a response, in arrival order (repeated names kept).
struct HttpHeaders {
  std::vector<HttpHeader> entries;

  // Every value of the fields named `name` (ASCII case-insensitive), in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // The value of the first field named `name`, or nullopt.
  std::optional<std::string_view> first(std::string_view name) const;
};

// One POST request. Headers are sent in order, each exactly once; a header
// with an empty value is sent with an empty value (not dropped). A name must
// be an HTTP token and a value must not hold control bytes other than tab;
// otherwise the first pull fails without sending anything.
struct HttpRequest {
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};
};

// A failure of a stream. `kAborted` is the stop token's doing and always has
// the message "Request aborted". `kFailed` messages name the cause in fixed
// phrases: "connection refused", "connection reset", "connection closed before
// message completed" (nothing or only part of the head arrived), "unexpected
// eof" (the body was cut short), "timed out", "connection error: " + the
// transport library's text (name lookup, TLS and other connection failures),
// "builder error: " + text (the request itself is unusable).
struct HttpError {
  enum class Kind { kFailed, kAborted };
  Kind kind = Kind::kFailed;
  std::string message;

  bool aborted() const { return kind == Kind::kAborted; }
};

inline constexpr std::string_view kRequestAborted = "Request aborted";

class HttpStream;

// Creates streams. All streams of one client share one connection pool, DNS
// cache and TLS session cache (a libcurl share handle guarded by one mutex per
// kind of shared data). The share is reference-counted: every stream holds its
// own reference, so a stream stays usable after its client is destroyed.
// Thread-safe: `stream` may be called from several threads at once, and the
// streams may run at the same time on different threads. A moved-from client
// may only be destroyed or assigned to.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = default;  // copies share the pool
  HttpClient& operator=(const HttpClient&) = default;
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;

  // Prepares a POST of `request`. Does no I/O: the request is sent by the
  // stream's first pull. Never fails here; a bad URL or header is reported by
  // that first pull.
  HttpStream stream(HttpRequest request) const;

  struct Shared;  // implementation detail

 private:
  std::shared_ptr<Shared> shared_;
};

// One request and its response. Move-only; may be moved to another thread,
// but is used by one thread at a time. Every blocking call takes a stop token:
// when it is (or already was) stop-requested, the call returns promptly with
// the error `kAborted` "Request aborted". After any error, the stream is
// finished: every later call returns that same error. Destroying the stream
// at any point abandons the request and the connection. A moved-from stream
// may only be destroyed or assigned to.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  // Sends the request when not done yet and waits until the head of the final
  // response (status line and headers) has arrived.
  Result<void, HttpError> wait_head(std::stop_token stop);

  // The status code and headers of the final response. Valid only after
  // `wait_head` (or a pull) succeeded; 0 and empty before.
  int status() const;
  const HttpHeaders& headers() const;

  // The next bytes of the response body (never empty), or nullopt at its
  // clean end, or an error. Waits for the head first when needed. The view
  // stays valid until the next call on this stream.
  Result<std::optional<std::string_view>, HttpError> next_chunk(std::stop_token stop);

  // Reads the rest of the body, keeping at most `cap` bytes: once `cap` bytes
  // are held, the rest is not read. Fails like `next_chunk`.
  Result<std::string, HttpError> read_body(std::size_t cap, std::stop_token stop);

  struct Impl;  // implementation detail

 private:
  friend class HttpClient;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes a response body as text the way a browser reads a text resource: a
// leading byte-order mark (UTF-8, UTF-16LE, UTF-16BE) chooses the character
// set and is removed; otherwise the `charset` parameter of `content_type`
// does, UTF-8 when there is none or the name is not known. Malformed
// sequences become U+FFFD. Never fails.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace tessaron::base
