#pragma once

// HTTP client over libcurl (loaded by the first request, see
// base/curl_library.h): one request (GET or POST), its response head, then
// its body pulled chunk by chunk or read whole, every wait cancellable through
// a std::stop_token.
//
//   HttpClient client;
//   HttpStream s = client.stream({.url = "https://host/v1/x", .headers = {...}, .body = "{}"});
//   if (auto head = s.wait_head(stop); !head) return Err(head.error().message);
//   while (true) {
//     auto chunk = s.next_chunk(stop);        // bytes, end (nullopt) or an error
//     ...
//   }
//
//   auto page = client.fetch({.url = u, .method = HttpMethod::kGet, .total_timeout = 4s,
//                             .max_redirects = 10}, 1 << 20, stop);
//   if (!page && page.error().cause == HttpCause::kDns) ...
//
// Transport facts: TLS with the system's trust store (or the client's CA file);
// proxies from HTTPS_PROXY / https_proxy (https URLs), HTTP_PROXY / http_proxy
// (http URLs, the upper-case form ignored when running as a CGI script, where
// it could be set by a request header) and NO_PROXY / no_proxy; http and https
// only; no redirects followed unless the request asks; no time-outs unless the
// request sets them; no "Expect: 100-continue"; no Accept-Encoding. Status and
// headers are those of the final response: interim 1xx answers and a proxy's
// CONNECT answer are not reported.
//
// How waits work: a stream is pulled by the thread that reads it. Every wait
// of every hop (name lookup, connect, TLS, head, body) is one
// curl_multi_poll that a stop callback wakes with curl_multi_wakeup, so a
// stop ends it at once; the callback is deregistered before the handles are
// cleaned up. Redirects are never followed by libcurl: each hop's head is
// read, the next URL checked (http or https, no downgrade, the request's
// `on_redirect`) and a new transfer started, so a hop is checked before
// anything connects to it. The body comes in pieces of at most 64 KiB and
// the transfer pauses while 256 KiB wait unread, so a fast peer and a slow
// reader cost a bounded buffer. Connections are reused through a pool of
// idle multi handles in the client's shared state, since libcurl cannot
// share one connection cache among threads that use it at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

enum class HttpMethod { kGet, kPost };

// "GET", "POST"; and back (exact, upper-case).
std::string_view http_method_name(HttpMethod method);
std::optional<HttpMethod> parse_http_method(std::string_view name);

// Where a request may connect for one host and port: the transfer uses exactly
// `addresses` (IPv4 or IPv6 literals, tried in order) instead of a name lookup.
// `host` is the URL's host as written in the URL (an IPv6 literal with its
// brackets).
struct HttpAddressPin {
  std::string host{};
  int port = 0;
  std::vector<std::string> addresses{};
};

// Sends connections for `host`:`port` to `to_host`:`to_port` instead, while the
// request (Host header, TLS name check) still names `host`. Meant for tests
// that stand a loopback server in for a named site.
struct HttpConnectTo {
  std::string host{};
  int port = 0;
  std::string to_host{};
  int to_port = 0;
};

// One redirect about to be followed, shown to `HttpRequest::on_redirect`.
struct RedirectHop {
  int status = 0;                      // the 3xx status that asked for it
  std::string from{};                  // the URL that answered it
  std::string to{};                    // the absolute URL to be requested next
  std::vector<HttpAddressPin> pins{};  // pins of the next request; may be changed
};

// One request. Headers are sent in order, each exactly once; a header with an
// empty value is sent with an empty value (not dropped). A name must be an
// HTTP token and a value must not hold control bytes other than tab;
// otherwise the first pull fails without sending anything.
struct HttpRequest {
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};  // sent by POST; a GET must leave it empty
  HttpMethod method = HttpMethod::kPost;

  // Limit for establishing each connection (name lookup, TCP and TLS); none
  // when absent. Values below 1 ms count as 1 ms.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Limit for the whole request, every redirect and the body included: the
  // pull that passes it fails with "timed out" (cause kTimeout). Zero expires
  // at once, before anything is sent; none when absent.
  std::optional<std::chrono::milliseconds> total_timeout{};

  // Redirects (301, 302, 303, 307, 308 with a Location) followed, at most;
  // 0 (the default) returns a redirect as the response. Followed redirects go
  // to http and https only, never from https to http. 303, and 301/302 after a
  // POST, continue as a GET without the body and its Content-* headers; a hop
  // to another scheme, host or port drops Authorization and Cookie.
  int max_redirects = 0;
  // Called (on the pulling thread) before each redirect is followed;
  // returning false refuses it (the pull fails with cause kRedirectRefused).
  // The hop's pins may be changed. Must not throw (a throw counts as false).
  std::function<bool(RedirectHop&)> on_redirect{};

  // Addresses to use instead of a name lookup. Only on a client that shares no
  // DNS cache (see `HttpClientOptions`): the pins must not reach other requests.
  std::vector<HttpAddressPin> pins{};
  // Called (on the pulling thread) once the connection for the request, or
  // for a redirect hop, is made or reused, with the peer's address as text
  // (IPv6 without brackets) and port. Returning false abandons the request
  // before anything is sent (cause kConnect). Through a proxy, the peer is the
  // proxy. Must not throw (a throw counts as false).
  std::function<bool(std::string_view ip, int port)> connect_check{};
  std::vector<HttpConnectTo> connect_to{};
};

// Why a request failed, for callers to test instead of the message's wording.
enum class HttpCause {
  kDns,               // the host (or proxy) name could not be resolved
  kConnect,           // no connection (refused, unreachable, refused by connect_check)
  kTls,               // TLS handshake or certificate failure
  kTimeout,           // a connect or total time-out passed
  kTooManyRedirects,  // more redirects than `max_redirects`
  kRedirectRefused,   // a redirect to another scheme, a downgrade, or refused by on_redirect
  kBodyTooLarge,      // the body is larger than the caller's limit
  kCancelled,         // the stop token was stop-requested
  kOther,             // everything else (resets, cut bodies, a bad request)
};

// "dns", "connect", "tls", "timeout", "too_many_redirects", "redirect_refused",
// "body_too_large", "cancelled", "other"; and back (exact).
std::string_view http_cause_name(HttpCause cause);
std::optional<HttpCause> parse_http_cause(std::string_view name);

// A failure of a stream. `kAborted` is the stop token's doing and always has
// the message "Request aborted" (cause kCancelled). `kFailed` messages name the
// cause in fixed phrases: "connection refused", "connection reset",
// "connection closed before message completed" (nothing or only part of the
// head arrived), "unexpected eof" (the body was cut short), "timed out",
// "too many redirects", "redirect refused" (+ ": " and why), "body too large",
// "connection error: " + the transport library's text (name lookup, TLS and
// other connection failures), "builder error: " + text (the request itself is
// unusable), "cannot load libcurl.so.4: " + why (the library is missing, a
// lasting failure that callers do not retry).
struct HttpError {
  enum class Kind { kFailed, kAborted };
  Kind kind = Kind::kFailed;
  std::string message;
  HttpCause cause = HttpCause::kOther;

  bool aborted() const { return kind == Kind::kAborted; }
};

inline constexpr std::string_view kRequestAborted = "Request aborted";

// A whole response (see `HttpClient::fetch`).
struct HttpResponse {
  int status = 0;
  HttpHeaders headers{};
  std::string url{};  // the URL that answered, after any redirects
  std::string body{};
};

// How a client is built.
struct HttpClientOptions {
  // When false, the client shares no DNS cache among its requests and keeps no
  // connection between them (each request, and each redirect hop, starts
  // afresh), so that address pins of one request cannot reach another.
  bool share_dns_cache = true;
  // A PEM file of certificates to trust instead of the system's trust store
  // (empty: the system's). Tests use it to trust a throw-away certificate.
  std::string ca_file{};
};

class HttpStream;

// Creates streams. All streams of one client share one connection pool, DNS
// cache and TLS session cache (a libcurl share handle guarded by one mutex per
// kind of shared data); see `HttpClientOptions::share_dns_cache` for the
// exception. The share is reference-counted: every stream holds its own
// reference, so a stream stays usable after its client is destroyed.
// Thread-safe: `stream` and `fetch` may be called from several threads at
// once, and the streams may run at the same time on different threads. A
// moved-from client may only be destroyed or assigned to.
class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = default;  // copies share the pool
  HttpClient& operator=(const HttpClient&) = default;
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;

  // Prepares `request`. Does no I/O: the request is sent by the stream's first
  // pull. Never fails here; a bad URL, header or pin is reported by that first
  // pull.
  HttpStream stream(HttpRequest request) const;

  // Sends `request` and reads the whole response, whatever its status. A body
  // of more than `max_body` bytes fails with "body too large" (cause
  // kBodyTooLarge), at the head already when its Content-Length says so.
  Result<HttpResponse, HttpError> fetch(HttpRequest request, std::size_t max_body,
                                        std::stop_token stop) const;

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

  // Sends the request when not done yet, follows redirects as asked and waits
  // until the head of the final response (status line and headers) has
  // arrived.
  Result<void, HttpError> wait_head(std::stop_token stop);

  // The status code and headers of the final response. Valid only after
  // `wait_head` (or a pull) succeeded; 0 and empty before.
  int status() const;
  const HttpHeaders& headers() const;
  // The URL that answered (after redirects); the request's URL before the head.
  const std::string& url() const;

  // The next bytes of the response body (never empty), or nullopt at its
  // clean end, or an error. Waits for the head first when needed. The view
  // stays valid until the next call on this stream.
  Result<std::optional<std::string_view>, HttpError> next_chunk(std::stop_token stop);

  // Reads the rest of the body, keeping at most `cap` bytes: once `cap` bytes
  // are held, the rest is not read. Fails like `next_chunk`.
  Result<std::string, HttpError> read_body(std::size_t cap, std::stop_token stop);

  // Reads the rest of the body, which must not exceed `max_bytes`: more fails
  // with "body too large" (cause kBodyTooLarge), before reading anything when
  // the Content-Length already says so. Fails like `next_chunk` otherwise.
  Result<std::string, HttpError> read_all(std::size_t max_bytes, std::stop_token stop);

  struct Impl;  // implementation detail

 private:
  friend class HttpClient;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::base
