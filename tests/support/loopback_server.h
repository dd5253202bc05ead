#pragma once

// A small scripted HTTP/1.1 server on 127.0.0.1 for tests that need real
// HTTP. Bound to port 0 (the kernel picks a free port), so tests may run in
// parallel. Each incoming request takes the next scripted `Reply`; the request
// is captured for the test to inspect.
//
//   LoopbackServer server;
//   server.push({.status = 429, .headers = {{"retry-after", "2"}}, .pieces = {"slow down"}});
//   auto stream = client.stream({.url = server.url("/v1/messages"), ...});
//
// Robustness: every connection runs on its own thread; the destructor wakes
// every wait (reads, writes, stalls, delays), closes every socket and joins
// every thread, so a test never hangs on the server.
//
// TLS: `LoopbackServer server({.tls = true});` serves HTTPS with a throw-away
// self-signed certificate made at construction (EC P-256, valid for
// 127.0.0.1 and the names in `tls_names`); `ca_file()` names a PEM file of it
// for the client to trust.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaron::test {

// One request as the server received it.
struct CapturedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // ordinal of the connection it came on, from 0

  // Every value of the header `name` (ASCII case-insensitive), in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  // How the body is delimited.
  enum class Framing {
    kChunked,  // Transfer-Encoding: chunked, one chunk per piece
    kLength,   // Content-Length (see `declared_length`)
    kClose,    // no length; the connection closes after the body
  };
  // What happens after the last piece was written.
  enum class End {
    kFinish,  // the body is completed (final chunk / close as framed)
    kStall,   // nothing more is sent until `release()` or the server's end
    kReset,   // the connection is reset (RST), not closed cleanly
    kClose,   // the connection is closed cleanly without completing the body
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  // Body pieces, each written separately (a short pause between writes makes
  // separate reads on the client side likely, but not certain).
  std::vector<std::string> pieces{};
  Framing framing = Framing::kChunked;
  // With kLength: the Content-Length sent; the pieces' total when absent.
  std::optional<std::size_t> declared_length{};
  End end = End::kFinish;
  // Send nothing at all: the request is read, then the connection closes.
  bool close_before_response = false;
  // Send `pieces` as raw bytes with no head or framing added, then `end`.
  bool raw = false;
  // Wait after the request was read, before anything is sent.
  std::chrono::milliseconds head_delay{0};
  // Wait before each piece (in place of the short pause).
  std::chrono::milliseconds piece_delay{0};
};

// A whole JSON answer: `body` under Content-Type "application/json".
inline Reply json_reply(std::string body, int status = 200) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .pieces = {std::move(body)}};
}

struct LoopbackOptions {
  bool tls = false;
  // Host names the certificate is valid for, beside 127.0.0.1.
  std::vector<std::string> tls_names{"localhost"};
};

class LoopbackServer {
 public:
  LoopbackServer();
  explicit LoopbackServer(LoopbackOptions options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path ("https://..." with TLS).
  std::string url(std::string_view path = "/") const;
  // The PEM file of the server's certificate (its own CA); empty without TLS.
  const std::string& ca_file() const { return ca_file_; }

  // Appends the reply for the next request not yet answered. A request with
  // no scripted reply gets status 599 and the body "no scripted reply".
  void push(Reply reply);
  // Ends every current stall and lets future stalls pass at once.
  void release();

  // Requests received so far, complete with their bodies.
  std::vector<CapturedRequest> requests() const;
  // Waits until at least `count` requests were received, for a client that
  // has sent them while the server's threads may not have run yet; false
  // when `limit` (real time, long enough for any loaded machine) passes
  // first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Connection;
  struct Tls;

  void accept_loop(std::stop_token stop);
  void serve(int fd, std::size_t connection, std::stop_token stop);
  bool answer_one(Connection& conn, std::size_t connection, std::string& in, bool& reset);
  bool wait_fd(int fd, short events);
  bool read_some(Connection& conn, std::string& in);
  bool send_all(Connection& conn, std::string_view bytes);
  bool stall();
  bool pause(std::chrono::milliseconds delay);

  std::unique_ptr<Tls> tls_;
  std::string ca_file_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd, readable once the server stops
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  mutable std::condition_variable received_;  // a request was captured
  bool stopping_ = false;
  bool released_ = false;
  std::deque<Reply> script_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

}  // namespace tessaron::test
