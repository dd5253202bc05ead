/*
 * Exercises the HTTP client against scripted servers on the loopback interface, from streamed
 * bodies to redirects, time-outs, cancellation, TLS and address pins. A typical test queues
 * replies on a LoopbackServer, sends a request through an HttpClient, then compares the result
 * with the script and with the requests the server recorded. Replies are used up in the order they
 * were pushed, so they are queued before the request that needs them. Streams are read chunk by
 * chunk, mostly through drain(), while fetch() returns a whole body or an error. Environment
 * variables belong to the whole process, so the proxy test restores them and the OpenSSL test runs
 * in a child process.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace http_test {

using test::LoopbackServer;
using test::Reply;
using namespace std::chrono_literals;

// What drain() saw: it returns with either `ended` true or `error` set. `bytes` keeps what arrived
// before a failure, so a body that was cut off can be told from one that never began.
struct BodyResult {
  std::string bytes;
  bool ended = false;  // the clean end was seen
  std::optional<HttpError> error;
};

// Pulls chunks until the stream ends or fails. next_chunk() has three outcomes: an error, a value
// holding nullopt for the clean end, and a value holding bytes. No wait_head() is needed first,
// since a failure to get the head comes out of next_chunk() too.
BodyResult drain(HttpStream& s, std::stop_token stop = {}) {
  BodyResult r;
  while (true) {
    auto chunk = s.next_chunk(stop);
    if (!chunk) {
      r.error = chunk.error();
      return r;
    }
    if (!chunk->has_value()) {
      r.ended = true;
      return r;
    }
    // A chunk carries at least one byte; the end is told by nullopt, not by an empty string.
    EXPECT_FALSE((*chunk)->empty());
    r.bytes.append(**chunk);
  }
}

// The method is left at its default, which the recorded requests show to be POST. The query string
// makes a target that was cut at the path visible.
HttpRequest post(const LoopbackServer& server, std::string body = "{}") {
  return HttpRequest{server.url("/v1/messages?x=1"),
                     {{"content-type", "application/json"}, {"x-api-key", "k"}},
                     std::move(body)};
}

TEST(HttpStream, SendsRequestAndReadsStatusHeadersAndBody) {
  struct Case {
    const char* name;
    Reply::Framing framing;
    std::vector<std::string> pieces;
  };
  // One row for each way a body's end is marked, plus a body of no bytes. The pieces are split in
  // the middle of words, so only their joined text is compared: how the bytes are grouped into
  // chunks is not part of the contract.
  const Case cases[] = {
      {"chunked", Reply::Framing::kChunked, {"da", "ta: ", "{\"a\":1}\n", "\n"}},
      {"length", Reply::Framing::kLength, {"data: x\n", "\n"}},
      {"close-delimited", Reply::Framing::kClose, {"a", "b", "c"}},
      {"empty body", Reply::Framing::kLength, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.push(
        {.status = 200,
         .headers = {{"Content-Type", "text/event-stream"}, {"X-Multi", "a"}, {"x-multi", "b"}},
         .pieces = c.pieces,
         .framing = c.framing});
    HttpClient client;
    HttpStream s = client.stream(post(server, "{\"q\":true}"));
    EXPECT_TRUE(server.requests().empty()) << "stream() must not send anything";

    ASSERT_TRUE(s.wait_head({}));
    EXPECT_EQ(s.status(), 200);
    EXPECT_EQ(s.headers().first("content-type"), "text/event-stream");
    // Header names match whatever their case, but a repeated header is not merged: X-Multi and
    // x-multi stay two values in the order they arrived.
    auto multi = s.headers().all("X-MULTI");
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[0], "a");
    EXPECT_EQ(multi[1], "b");
    EXPECT_FALSE(s.headers().first("absent").has_value());

    BodyResult body = drain(s);
    std::string expected;
    for (const auto& p : c.pieces) expected += p;
    EXPECT_TRUE(body.ended);
    EXPECT_FALSE(body.error.has_value());
    EXPECT_EQ(body.bytes, expected);
    // Once ended, the stream stays ended.
    auto again = s.next_chunk({});
    // Asking again after the end gives a value holding nullopt, not an error, so a caller need not
    // remember that it has seen the end.
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/messages?x=1");
    EXPECT_EQ(reqs[0].body, "{\"q\":true}");
    EXPECT_EQ(reqs[0].header_values("x-api-key"), std::vector<std::string>{"k"});
    EXPECT_EQ(reqs[0].header_values("content-type"), std::vector<std::string>{"application/json"});
    // libcurl can add "Expect: 100-continue" to a POST by itself, which may hold the body back
    // until an interim response comes. The client must not let that header out.
    EXPECT_TRUE(reqs[0].header_values("expect").empty());
  }
}

// libcurl takes "Name:" with nothing after the colon as an order to remove that header, and wants
// "Name;" for an empty value. The recorded header must therefore be present once with an empty
// value, not missing.
TEST(HttpStream, SendsHeaderWithEmptyValue) {
  LoopbackServer server;
  server.push({.pieces = {"ok"}});
  HttpClient client;
  HttpStream s = client.stream({server.url(), {{"x-api-key", ""}, {"x-other", "v"}}, "{}"});
  BodyResult body = drain(s);
  EXPECT_TRUE(body.ended);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header_values("x-api-key"), std::vector<std::string>{""});
  EXPECT_EQ(reqs[0].header_values("x-other"), std::vector<std::string>{"v"});
}

TEST(HttpStream, RejectsHeadersThatWouldSplitTheRequest) {
  LoopbackServer server;
  HttpClient client;
  // The CR LF in the first value would end its line and turn "Injected: 1" into a header of its
  // own. The other two names are not valid header tokens, one for its space and one for being
  // empty.
  const HttpHeader bad[] = {{"x-a", "v\r\nInjected: 1"}, {"bad name", "v"}, {"", "v"}};
  for (const auto& h : bad) {
    SCOPED_TRACE(h.name);
    HttpStream s = client.stream({server.url(), {h}, "{}"});
    auto head = s.wait_head({});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, HttpError::Kind::kFailed);
    EXPECT_TRUE(head.error().message.starts_with("builder error: ")) << head.error().message;
  }
  // No reply was queued, and none is needed: all three requests are refused before anything is
  // sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpStream, ErrorStatusWithRetryAfterAndCappedBody) {
  LoopbackServer server;
  server.push({.status = 429,
               .headers = {{"Retry-After", "2"}},
               .pieces = {"slow ", "down, ", "please"},
               .framing = Reply::Framing::kLength});
  HttpClient client;
  HttpStream s = client.stream(post(server));
  ASSERT_TRUE(s.wait_head({}));
  EXPECT_EQ(s.status(), 429);
  EXPECT_EQ(s.headers().first("retry-after"), "2");
  // The cap cuts the body without an error: 5 bytes of "slow " and 4 of "down, " make 9, so the
  // comma and everything after it are dropped. fetch() differs here, as it reports a body past its
  // cap as a failure.
  auto body = s.read_body(9, {});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "slow down");
}

TEST(HttpStream, InterimResponsesAreNotReported) {
  LoopbackServer server;
  // Both heads are written out by hand, because one scripted reply has to hold two responses.
  // Headers must be collected afresh for each head, or X-Interim would turn up among those of the
  // 201.
  server.push({.pieces = {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n",
                          "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok"},
               .raw = true});
  HttpClient client;
  HttpStream s = client.stream(post(server));
  ASSERT_TRUE(s.wait_head({}));
  EXPECT_EQ(s.status(), 201);
  EXPECT_FALSE(s.headers().first("x-interim").has_value());
  EXPECT_EQ(s.headers().first("x-final"), "1");
  EXPECT_EQ(drain(s).bytes, "ok");
}

TEST(HttpStream, DoesNotFollowRedirects) {
  LoopbackServer server;
  server.push({.status = 307,
               .headers = {{"Location", "/elsewhere"}},
               .pieces = {"moved"},
               .framing = Reply::Framing::kLength});
  HttpClient client;
  // The request leaves max_redirects at its default, so the 307 and its body are the result. The
  // single recorded request shows that /elsewhere was not fetched.
  HttpStream s = client.stream(post(server));
  ASSERT_TRUE(s.wait_head({}));
  EXPECT_EQ(s.status(), 307);
  EXPECT_EQ(drain(s).bytes, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpStream, ConnectionFailuresUseFixedPhrases) {
  struct Case {
    const char* name;
    Reply reply;
    bool head_ok;
    const char* message;
  };
  // The phrase depends on how far the response got. With no complete head it is "connection closed
  // before message completed"; after the head, a reset gives "connection reset", and a plain close
  // before the promised end gives "unexpected eof". In the length row "partial" is 7 of 100
  // declared bytes; in the chunked row the closing chunk never comes.
  const Case cases[] = {
      {"empty reply",
       {.close_before_response = true},
       false,
       "connection closed before message completed"},
      {"head cut short",
       {.pieces = {"HTTP/1.1 200 OK\r\nContent-"}, .end = Reply::End::kClose, .raw = true},
       false,
       "connection closed before message completed"},
      {"reset mid-body",
       {.pieces = {"partial"},
        .framing = Reply::Framing::kLength,
        .declared_length = 100,
        .end = Reply::End::kReset},
       true,
       "connection reset"},
      {"length body cut short",
       {.pieces = {"partial"},
        .framing = Reply::Framing::kLength,
        .declared_length = 100,
        .end = Reply::End::kClose},
       true,
       "unexpected eof"},
      {"chunked body cut short",
       {.pieces = {"partial"}, .framing = Reply::Framing::kChunked, .end = Reply::End::kClose},
       true,
       "unexpected eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.push(c.reply);
    HttpClient client;
    HttpStream s = client.stream(post(server));
    auto head = s.wait_head({});
    ASSERT_EQ(static_cast<bool>(head), c.head_ok) << (head ? "" : head.error().message);
    // Runs even when the head already failed: the same stream must then hand out the failure
    // through next_chunk() as well, so a caller that only reads the body still learns of it.
    BodyResult body = drain(s);
    EXPECT_FALSE(body.ended);
    ASSERT_TRUE(body.error.has_value());
    EXPECT_EQ(body.error->kind, HttpError::Kind::kFailed);
    EXPECT_EQ(body.error->message, c.message);
    // The error is sticky.
    auto again = s.next_chunk({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, c.message);
  }
}

TEST(HttpStream, RefusedConnection) {
  std::string url;
  {
    LoopbackServer server;  // bound, then closed: nothing listens there now
    url = server.url();
  }
  HttpClient client;
  HttpStream s = client.stream({url, {}, "{}"});
  auto head = s.wait_head({});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "connection refused");
}

TEST(HttpStream, BadUrlIsABuilderError) {
  HttpClient client;
  // The URL is well formed apart from its scheme, so the failure is about "ftp" itself. It is
  // reported with the same prefix as unusable headers, before any connection.
  HttpStream s = client.stream({"ftp://127.0.0.1/x", {}, "{}"});
  auto head = s.wait_head({});
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message.starts_with("builder error: ")) << head.error().message;
}

// Cancels `source` from another thread after `delay`.
struct CancelLater {
  // A jthread joins when it is destroyed, so leaving the scope of a CancelLater waits until the
  // stop has been requested. `source` is held by reference and must outlive this object; `delay`
  // is copied.
  std::jthread thread;
  CancelLater(std::stop_source& source, std::chrono::milliseconds delay)
      : thread([&source, delay] {
          std::this_thread::sleep_for(delay);
          source.request_stop();
        }) {}
};

TEST(HttpStream, CancellationEndsAStalledWaitPromptly) {
  struct Case {
    const char* name;
    Reply reply;
    bool read_error_body;
  };
  // All the replies end in kStall, so without the token the reads below would not return. The rows
  // cover both ways of reading a body, drain() and read_body().
  const Case cases[] = {
      {"stall before any body",
       {.pieces = {}, .framing = Reply::Framing::kChunked, .end = Reply::End::kStall},
       false},
      {"stall mid-body",
       {.pieces = {"data: partial"},
        .framing = Reply::Framing::kChunked,
        .end = Reply::End::kStall},
       false},
      {"error head, stalled body",
       {.status = 500,
        .pieces = {"half of the"},
        .framing = Reply::Framing::kLength,
        .declared_length = 1000,
        .end = Reply::End::kStall},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.push(c.reply);
    HttpClient client;
    HttpStream s = client.stream(post(server));
    // The head is awaited with an empty token, so that the later stop falls into the wait for body
    // bytes and not into connecting or waiting for the head.
    ASSERT_TRUE(s.wait_head({}));
    std::stop_source source;
    auto started = std::chrono::steady_clock::now();
    std::optional<HttpError> error;
    {
      // The block ends only once the canceller has been joined, so `elapsed` includes its 30 ms
      // delay, and `source` is no longer in use by another thread.
      CancelLater cancel(source, 30ms);
      if (c.read_error_body) {
        // A cap of 1 MiB is far above the 1000 declared bytes, so the cap cannot end this read
        // before the cancellation does. The 11 bytes that did arrive are not returned as a short
        // body: the result is an error.
        auto body = s.read_body(1 << 20, source.get_token());
        ASSERT_FALSE(body);
        error = body.error();
      } else {
        error = drain(s, source.get_token()).error;
      }
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, HttpError::Kind::kAborted);
    EXPECT_EQ(error->message, "Request aborted");
    // Wakes at once (about the 30 ms delay). The stall never ends by
    // itself: a bound no loaded machine reaches still tells a wait that was
    // cut short from one that was not.
    EXPECT_LT(elapsed, 30s);
  }
}

TEST(HttpStream, AlreadyCancelledTokenSendsNothing) {
  LoopbackServer server;
  HttpClient client;
  HttpStream s = client.stream(post(server));
  std::stop_source source;
  // The stop comes before the first wait, so the token has to be looked at before a connection is
  // used. No reply is queued; a request sent all the same would appear in the server's record.
  source.request_stop();
  auto head = s.wait_head(source.get_token());
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().aborted());
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpStream, OutlivesItsClientAndMovesBetweenThreads) {
  LoopbackServer server;
  for (int i = 0; i < 3; ++i) server.push({.pieces = {"reply ", std::to_string(i)}});
  std::optional<HttpStream> s;
  {
    HttpClient client;
    HttpStream first = client.stream(post(server));
    ASSERT_TRUE(drain(first).ended);
    // Nothing is sent yet, as stream() only prepares the request. The client is destroyed at the
    // end of this block, so the whole transfer runs afterwards on what the stream itself keeps
    // alive.
    s.emplace(client.stream(post(server)));
  }
  ASSERT_TRUE(s->wait_head({}));
  BodyResult body;
  // wait_head() ran on the first thread and the body is read on another, so a stream must not be
  // tied to the thread that started it. join() makes `body` readable here without a lock.
  std::thread other([&] { body = drain(*s); });
  other.join();
  EXPECT_TRUE(body.ended);
  // The drained first stream took "reply 0", so this one gets the second reply; the third stays in
  // the queue.
  EXPECT_EQ(body.bytes, "reply 1");
}

TEST(HttpStream, LaterStreamsReuseTheClientsConnection) {
  LoopbackServer server;
  for (int i = 0; i < 3; ++i) server.push({.pieces = {"ok"}});
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    HttpStream s = client.stream(post(server));
    // Reading to the clean end matters: a connection with unread body bytes cannot carry the next
    // request. The stream is destroyed at the end of each pass, before the next one starts.
    ASSERT_TRUE(drain(s).ended);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Equal connection values mean that the server saw the later requests arrive on the connection
  // opened for the first.
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
}

TEST(HttpStream, ConcurrentStreamsOfOneClient) {
  LoopbackServer server;
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i) server.push({.pieces = {"x", "y"}});
  HttpClient client;
  std::vector<std::jthread> threads;
  // Sized before the threads start, so that each writes only its own element and the vector does
  // not reallocate under them.
  std::vector<BodyResult> results(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      // The client is shared by all the threads, while each has a stream of its own.
      HttpStream s = client.stream(post(server));
      results[static_cast<std::size_t>(i)] = drain(s);
    });
  }
  // Destroying the jthreads joins them, so the results are complete before they are read below.
  threads.clear();
  for (const auto& r : results) {
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, "xy");
  }
}

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied into a string before the change,
  // because the pointer from getenv() may not survive setenv(). A name belongs in the list only
  // once: values are restored in list order, so a second entry would bring back what the first had
  // set.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is unset again and not set to an empty string, since
      // programs may treat the two differently.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpStream, UpperCaseProxyVariablesAreHonoured) {
  LoopbackServer proxy;
  LoopbackServer direct;
  proxy.push({.pieces = {"via proxy"}});
  direct.push({.pieces = {"direct"}});
  // Names under .invalid do not resolve, so this request can succeed only if the name is passed on
  // to the proxy.
  const std::string proxied_url = "http://upstream.invalid:81/v1/messages";
  // libcurl by itself reads only the lower-case http_proxy, because CGI servers turn a request's
  // Proxy header into HTTP_PROXY. The client has to add support for the upper-case name.
  // REQUEST_METHOD is a variable that CGI servers set; it is cleared along with the lower-case
  // names, so that only the two upper-case ones are in play.
  ScopedEnv env({{"HTTP_PROXY", proxy.url().c_str()},
                 {"http_proxy", nullptr},
                 {"NO_PROXY", "127.0.0.1"},
                 {"no_proxy", nullptr},
                 {"REQUEST_METHOD", nullptr}});
  HttpClient client;
  HttpStream via = client.stream({proxied_url, {}, "{}"});
  EXPECT_EQ(drain(via).bytes, "via proxy");
  HttpStream not_via = client.stream({direct.url("/x"), {}, "{}"});
  EXPECT_EQ(drain(not_via).bytes, "direct");

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, proxied_url);  // absolute form: a proxy request
  EXPECT_EQ(direct.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// GET, whole bodies, time-outs, redirects, causes, TLS, pins.

using test::LoopbackOptions;

// A host name that the system resolver refuses without sending a query: a DNS
// label longer than 63 bytes cannot be put in one, so no traffic leaves the
// machine.
std::string unresolvable_host() { return std::string(64, 'x') + ".invalid"; }

// A port on 127.0.0.1 whose listener never accepts and whose queue is full:
// a further connection attempt waits in its handshake.
class StalledListener {
 public:
  StalledListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    // The port was left at zero in bind(), so the system chose one. getsockname() writes it into
    // `addr`, which the connects below then use as their target.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue until one more attempt stays pending.
    for (int i = 0; i < 64; ++i) {
      // Non-blocking, so that connect() returns at once and poll() can limit the wait for the
      // handshake.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // Recorded before the attempt, so the destructor closes it whichever way the attempt goes.
      fillers_.push_back(fd);
      // Connected at once, so the queue still had room: try another.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      // No event within 100 ms means that the handshake is still pending, which is the state the
      // tests want. A socket that becomes ready has finished its attempt, and the loop goes on to
      // the next. After 64 tries without a pending one, stalls_ stays false.
      if (::poll(&p, 1, 100) == 0) {
        stalls_ = true;
        break;
      }
    }
  }
  ~StalledListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  // A copy would close the same descriptors a second time.
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  // False where the network stack accepts every handshake regardless.
  bool stalls() const { return stalls_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  bool stalls_ = false;
  std::vector<int> fillers_;
};

// Everything not named keeps its default: no body, no redirects followed, no time limit and no
// pins. Tests then set only the fields they are about.
HttpRequest get(std::string url) {
  return HttpRequest{.url = std::move(url), .method = HttpMethod::kGet};
}

TEST(HttpFetch, GetAndPostWithWholeBody) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::string body;
    Reply reply;
    std::size_t max_body;
    std::optional<std::string> expected;  // nullopt: "body too large"
  };
  // The cap is inclusive: "12345" and "678" make exactly 8 bytes and pass, while "12345" and
  // "6789" make 9 and fail. The chunked row gives no length in advance, so the excess shows only
  // as the bytes are counted. The last row declares its size in the head and must fail there.
  const Case cases[] = {
      {"get", HttpMethod::kGet, "", {.pieces = {"hello ", "world"}}, 64, "hello world"},
      {"post", HttpMethod::kPost, "{\"q\":1}", {.status = 404, .pieces = {"gone"}}, 64, "gone"},
      {"body exactly at the cap",
       HttpMethod::kGet,
       "",
       {.pieces = {"12345", "678"}, .framing = Reply::Framing::kClose},
       8,
       "12345678"},
      {"chunked body past the cap",
       HttpMethod::kGet,
       "",
       {.pieces = {"12345", "6789"}},
       8,
       std::nullopt},
      // Refused from the head: the stalled body is never waited for.
      {"declared length past the cap",
       HttpMethod::kGet,
       "",
       {.pieces = {"x"},
        .framing = Reply::Framing::kLength,
        .declared_length = 1'000'000'000,
        .end = Reply::End::kStall},
       1 << 20,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.push(c.reply);
    HttpClient client;
    HttpRequest request{.url = server.url("/p?q=1"), .body = c.body, .method = c.method};
    auto reply = client.fetch(std::move(request), c.max_body, {});
    if (!c.expected) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().cause, HttpCause::kBodyTooLarge);
      EXPECT_EQ(reply.error().message, "body too large");
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    // A 404 is still a reply: `reply` is an error when the exchange fails, not when the server
    // answers with an error status. Callers have to check the status themselves.
    EXPECT_EQ(reply->status, c.reply.status);
    EXPECT_EQ(reply->body, *c.expected);
    EXPECT_EQ(reply->url, server.url("/p?q=1"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, http_method_name(c.method));
    EXPECT_EQ(reqs[0].body, c.body);
    // Asking for an encoding would allow a compressed answer, and then the body and its cap could
    // be about different bytes.
    EXPECT_TRUE(reqs[0].header_values("accept-encoding").empty());
  }
}

TEST(HttpFetch, StreamingGetHandsOutChunksAsTheyCome) {
  LoopbackServer server;
  // The server sends one piece and then holds the body open: the piece must
  // reach the caller before the body is complete.
  server.push({.pieces = {"one"}, .end = Reply::End::kStall});
  HttpClient client;
  HttpStream s = client.stream(get(server.url()));
  ASSERT_TRUE(s.wait_head({}));
  auto first = s.next_chunk({});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, "one");
  EXPECT_EQ(server.requests().at(0).method, "GET");
  server.release();
}

TEST(HttpFetch, RejectsUnusableRequestsWithoutSending) {
  struct Case {
    const char* name;
    HttpClientOptions options;
    HttpRequest request;
  };
  LoopbackServer server;
  // Every row aims at a live server, so its empty record proves that the refusal came before
  // sending. Clients share their DNS cache by default, and pins are refused then. The two rows
  // with a bad pin therefore turn sharing off, or they would fail for that reason and not reach
  // the check they name.
  const Case cases[] = {
      {"get with a body", {}, {.url = server.url(), .body = "x", .method = HttpMethod::kGet}},
      {"pins on a client sharing its DNS cache",
       {},
       {.url = server.url(), .pins = {{"site.test", 80, {"127.0.0.1"}}}}},
      {"pin with a bad address",
       {.share_dns_cache = false},
       {.url = server.url(), .pins = {{"site.test", 80, {"not-an-address"}}}}},
      {"pin for an IPv6 literal",
       {.share_dns_cache = false},
       {.url = server.url(), .pins = {{"[::1]", 80, {"::1"}}}}},
      {"connect-to with a bad port",
       {},
       {.url = server.url(), .connect_to = {{"site.test", 80, "127.0.0.1", 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    auto reply = client.fetch(c.request, 1024, {});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with("builder error: ")) << reply.error().message;
    EXPECT_EQ(reply.error().cause, HttpCause::kOther);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpFetch, TimeOuts) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // The server's reply for a total limit.
    std::function<Reply(milliseconds limit)> reply;
    // With a connect time-out four times the total, which must not replace it.
    bool connect_limit;
    milliseconds total_timeout;  // the first limit tried
    bool request_sent;
  };
  // The rows fail at different stages: in the body, before the head, across several pieces, and
  // before anything is sent. All must end with the same cause and message.
  const Case cases[] = {
      {"stalled body",
       [](milliseconds) { return Reply{.pieces = {"partial"}, .end = Reply::End::kStall}; }, false,
       200ms, true},
      {"late head", [](milliseconds) { return Reply{.pieces = {"late"}, .head_delay = 10min}; },
       false, 200ms, true},
      // Each piece comes well within the limit, all four do not.
      {"slow pieces add up",
       [](milliseconds limit) {
         // With a limit of 250 ms each delay is 100 ms, so the three gaps between four pieces
         // already take 300 ms. A limit that started again with every piece would not run out.
         return Reply{.pieces = {"a", "b", "c", "d"}, .piece_delay = limit * 2 / 5};
       },
       true, 250ms, true},
      {"zero expires before sending", [](milliseconds) { return Reply{.pieces = {"never"}}; },
       false, 0ms, false},
  };
  // A process's first request loads the HTTP library inside its limit, which
  // a loaded machine may take longer than these limits to do: that is done
  // before any limit starts.
  {
    LoopbackServer warm_up;
    warm_up.push({.pieces = {"ok"}});
    ASSERT_TRUE(HttpClient().fetch(get(warm_up.url()), 1024, {}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row whose request must go out before the limit passes is tried again
    // with a limit ten times longer when the connection was not even made in
    // time (a machine too busy), at most twice.
    bool sent = false;
    milliseconds limit = c.total_timeout;
    // A row that starts at 200 ms tries 200 ms, then 2 s, then 20 s, and stops as soon as the
    // request has gone out. Each attempt has its own server and client, so no connection or unused
    // reply is carried over.
    for (int attempt = 0; attempt < 3 && !sent; ++attempt, limit *= 10) {
      SCOPED_TRACE(limit.count());
      LoopbackServer server;
      server.push(c.reply(limit));
      HttpClient client;
      bool connected = false;
      HttpRequest request = get(server.url());
      if (c.connect_limit) request.connect_timeout = limit * 4;
      request.total_timeout = limit;
      // Used as a probe: it always lets the connection go on, and a false `connected` afterwards
      // means that the limit ran out before there was a connection to check.
      request.connect_check = [&connected](std::string_view, int) {
        connected = true;
        return true;
      };
      auto started = std::chrono::steady_clock::now();
      auto reply = client.fetch(std::move(request), 1024, {});
      auto elapsed = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().cause, HttpCause::kTimeout);
      EXPECT_EQ(reply.error().message, "timed out");
      // The transfer's own timer counts in whole milliseconds and can end a
      // hair before ours; the upper bound, one no loaded machine reaches, only
      // shows that the stall (or the 10-minute head delay) was not waited out.
      EXPECT_GE(elapsed, limit - 5ms);
      EXPECT_LT(elapsed, limit + 30s);
      // With a limit of zero neither a connection nor a request may happen. The break is needed
      // because `sent` stays false here, and the loop would otherwise try again.
      if (!c.request_sent) {
        EXPECT_FALSE(connected);
        EXPECT_TRUE(server.requests().empty());
        break;
      }
      // The server's thread may record the request only after the failure.
      sent = connected && server.wait_for_requests(1);
    }
    if (c.request_sent) {
      EXPECT_TRUE(sent) << "the request never went out before the limit";
    }
  }
}

TEST(HttpFetch, ConnectTimeOutEndsAStalledHandshake) {
  StalledListener listener;
  if (!listener.stalls()) GTEST_SKIP() << "this network stack never leaves a handshake pending";
  HttpClient client;
  HttpRequest request = get(listener.url());
  // No total limit is set, so this is the only one that can end the wait. Running out of time
  // while connecting counts as kTimeout, not as kConnect.
  request.connect_timeout = 200ms;
  auto reply = client.fetch(std::move(request), 1024, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().cause, HttpCause::kTimeout);
  EXPECT_EQ(reply.error().message, "timed out");
}

// Scripts a redirect answer.
Reply redirect_to(std::string location, int status = 302) {
  return Reply{.status = status,
               .headers = {{"Location", std::move(location)}},
               .pieces = {"moved"},
               .framing = Reply::Framing::kLength};
}

TEST(HttpFetch, Redirects) {
  struct Case {
    const char* name;
    int redirects;      // scripted redirects before the final 200
    int max_redirects;  // asked of the client
    bool refuse_in_callback;
    int status;                        // expected final status (0: failure)
    std::optional<HttpCause> cause{};  // expected failure
  };
  const Case cases[] = {
      {"off by default", 1, 0, false, 302},
      {"followed to the cap", 3, 3, false, 200},
      {"one past the cap", 3, 2, false, 0, HttpCause::kTooManyRedirects},
      {"refused by the callback", 1, 5, true, 0, HttpCause::kRedirectRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    for (int i = 0; i < c.redirects; ++i) {
      // Relative and absolute Locations alternate.
      std::string next = "/hop" + std::to_string(i + 1);
      // Three redirects give "/hop1", then a full URL ending in /hop2, then "/hop3". A relative
      // Location has to be resolved against the URL that sent it.
      server.push(redirect_to(i % 2 == 0 ? next : server.url(next)));
    }
    // Queued last, and left unused by the rows that stop before the end of the chain.
    server.push({.pieces = {"final"}});
    std::vector<RedirectHop> seen;
    HttpRequest request = get(server.url("/start"));
    request.max_redirects = c.max_redirects;
    // Called before the next hop is requested. Returning false ends the fetch with
    // kRedirectRefused, and the target is not contacted.
    request.on_redirect = [&](RedirectHop& hop) {
      seen.push_back(hop);
      return !c.refuse_in_callback;
    };
    HttpClient client;
    auto reply = client.fetch(std::move(request), 1024, {});
    if (c.cause) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().cause, *c.cause) << reply.error().message;
    } else {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, c.status);
    }
    auto reqs = server.requests();
    // The server sees one request more than the hops followed. Three redirects under a cap of two
    // give min(3, 2) = 2 hops and 3 requests, the last of them answered by the redirect that goes
    // over the cap. A refusing callback follows none, which leaves only the first request.
    int hops = std::min(c.redirects, c.max_redirects);
    if (c.refuse_in_callback) hops = 0;
    ASSERT_EQ(reqs.size(), static_cast<std::size_t>(hops + 1));
    for (int i = 1; i <= hops; ++i) EXPECT_EQ(reqs[i].target, "/hop" + std::to_string(i));
    if (c.status == 200) {
      EXPECT_EQ(reply->url, server.url("/hop" + std::to_string(hops)));
      EXPECT_EQ(reply->body, "final");
    }
    // Only rows that followed their redirects are checked here. The first Location was the
    // relative "/hop1", yet the callback must see the full URL in `to`.
    if (c.max_redirects > 0 && c.redirects > 0 && !c.cause.has_value()) {
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(hops));
      EXPECT_EQ(seen[0].status, 302);
      EXPECT_EQ(seen[0].from, server.url("/start"));
      EXPECT_EQ(seen[0].to, server.url("/hop1"));
    }
  }
}

TEST(HttpFetch, RedirectsToOtherSchemesAndDowngradesAreRefused) {
  LoopbackServer plain;
  LoopbackServer secure(LoopbackOptions{.tls = true});
  struct Case {
    const char* name;
    LoopbackServer* first;
    std::string location;
  };
  const Case cases[] = {
      {"ftp", &plain, "ftp://127.0.0.1/file"},
      {"file", &plain, "file:///etc/passwd"},
      {"https to http", &secure, plain.url("/down")},
  };
  // The client has to trust the TLS server's certificate, or the last row would fail with kTls in
  // the handshake and never get to see the redirect.
  HttpClient client(HttpClientOptions{.ca_file = secure.ca_file()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.first->push(redirect_to(c.location));
    HttpRequest request = get(c.first->url("/start"));
    // Five hops are allowed and one is scripted, so the refusal is about the target and not about
    // the count.
    request.max_redirects = 5;
    auto reply = client.fetch(std::move(request), 1024, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, HttpCause::kRedirectRefused);
    EXPECT_TRUE(reply.error().message.starts_with("redirect refused")) << reply.error().message;
  }
  // Of the three targets, only /down is on a server that keeps a record, so this is where a
  // downgrade that was followed would show.
  for (const auto& r : plain.requests()) EXPECT_NE(r.target, "/down");
}

TEST(HttpFetch, RedirectRewritesMethodAndHeaders) {
  struct Case {
    const char* name;
    int status;
    bool other_origin;
    const char* method;  // of the second request
    bool body_kept;
    bool authorization_kept;
  };
  const Case cases[] = {
      {"303 turns a POST into a GET", 303, false, "GET", false, true},
      {"302 turns a POST into a GET", 302, false, "GET", false, true},
      {"307 keeps the POST", 307, false, "POST", true, true},
      {"another origin loses the credentials", 308, true, "POST", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer first;
    LoopbackServer second;
    // For the same origin this is `first` itself, whose queue then holds the redirect followed by
    // the final answer. That is why the redirect is pushed before the answer, and why the request
    // to look at is the last one recorded.
    LoopbackServer& target = c.other_origin ? second : first;
    first.push(redirect_to(target.url("/next"), c.status));
    target.push({.pieces = {"ok"}});
    HttpRequest request{.url = first.url("/start"),
                        .headers = {{"Content-Type", "application/json"},
                                    {"Authorization", "Bearer t"},
                                    {"X-Other", "1"}},
                        .body = "{\"a\":1}",
                        .method = HttpMethod::kPost,
                        .max_redirects = 1};
    HttpClient client;
    auto reply = client.fetch(std::move(request), 1024, {});
    ASSERT_TRUE(reply) << reply.error().message;
    auto reqs = target.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& next = reqs.back();
    EXPECT_EQ(next.target, "/next");
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.body, c.body_kept ? "{\"a\":1}" : "");
    EXPECT_EQ(next.header_values("content-type").size(), c.body_kept ? 1u : 0u);
    EXPECT_EQ(next.header_values("authorization").size(), c.authorization_kept ? 1u : 0u);
    EXPECT_EQ(next.header_values("x-other"), std::vector<std::string>{"1"});
  }
}

TEST(HttpFetch, FailureCauses) {
  LoopbackServer secure(LoopbackOptions{.tls = true});
  secure.push({.pieces = {"never read"}});
  // Made before the closed port is let go, so that it cannot be handed that
  // port again.
  LoopbackServer plain;
  std::string closed_url;
  {
    LoopbackServer gone;
    closed_url = gone.url();
  }
  struct Case {
    const char* name;
    HttpClientOptions options;
    HttpRequest request;
    HttpCause cause;
  };
  // Each row breaks one stage: connecting, looking up the name, checking the certificate, and the
  // caller's own check of the address. The refusing check shares kConnect with the closed port, so
  // the cause alone does not tell the two apart.
  const Case cases[] = {
      {"closed port", {}, get(closed_url), HttpCause::kConnect},
      {"unresolvable name", {}, get("http://" + unresolvable_host() + "/"), HttpCause::kDns},
      {"untrusted certificate", {}, get(secure.url()), HttpCause::kTls},
      {"connect check refuses",
       {},
       {.url = plain.url(),
        .method = HttpMethod::kGet,
        .connect_check = [](std::string_view, int) { return false; }},
       HttpCause::kConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    auto started = std::chrono::steady_clock::now();
    auto reply = client.fetch(c.request, 1024, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, c.cause) << reply.error().message;
    EXPECT_EQ(reply.error().kind, HttpError::Kind::kFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // no wait for a network
  }
  // Failing is not enough: neither the refused address nor the server with the untrusted
  // certificate may have received the request.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(secure.requests().empty());
}

TEST(HttpFetch, CauseNamesReadBack) {
  // The list is kept by hand, so a new cause has to be added here to be covered. Parsing is strict
  // about case, as the refusals of "DNS" and "get" below show; HTTP methods are case-sensitive.
  for (HttpCause cause :
       {HttpCause::kDns, HttpCause::kConnect, HttpCause::kTls, HttpCause::kTimeout,
        HttpCause::kTooManyRedirects, HttpCause::kRedirectRefused, HttpCause::kBodyTooLarge,
        HttpCause::kCancelled, HttpCause::kOther}) {
    EXPECT_EQ(parse_http_cause(http_cause_name(cause)), cause) << http_cause_name(cause);
  }
  EXPECT_EQ(http_cause_name(HttpCause::kTooManyRedirects), "too_many_redirects");
  EXPECT_FALSE(parse_http_cause("DNS").has_value());
  EXPECT_EQ(parse_http_method("GET"), HttpMethod::kGet);
  EXPECT_FALSE(parse_http_method("get").has_value());
}

TEST(HttpFetch, TlsTrustedThroughTheCaFile) {
  LoopbackServer secure(LoopbackOptions{.tls = true});
  // This body ends when the connection closes, so the second request needs a connection and a
  // handshake of its own.
  secure.push({.pieces = {"secret"}, .framing = Reply::Framing::kClose});
  secure.push({.pieces = {"by name"}});
  HttpClient client(HttpClientOptions{.ca_file = secure.ca_file()});
  auto reply = client.fetch(get(secure.url("/a")), 1024, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "secret");
  // The certificate also names "localhost", which /etc/hosts resolves.
  auto by_name =
      client.fetch(get("https://localhost:" + std::to_string(secure.port()) + "/b"), 1024, {});
  ASSERT_TRUE(by_name) << by_name.error().message;
  EXPECT_EQ(by_name->body, "by name");
}

// OpenSSL's configuration file is read before the first transfer that may
// use TLS, not when libcurl starts: a file named only after a plain request
// has started libcurl still rules the TLS connection. It asks for a TLS 1.3
// cipher suite the loopback server does not offer, so a request that
// TlsTrustedThroughTheCaFile shows to succeed fails in the handshake. In a
// child process, where libcurl is not loaded yet.
TEST(HttpTlsConfigDeathTest, TlsReadsTheOpenSslConfigurationFile) {
  // The "threadsafe" style runs the test binary again for the child instead of only forking. The
  // child therefore does not inherit a libcurl that earlier tests have already started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    // Proxy settings from the surrounding environment could send these requests elsewhere. They
    // need no restoring, since only the child process changes them.
    for (const char* proxy :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(proxy);
    }
    LoopbackServer plain;
    plain.push({.pieces = {"plain"}});
    LoopbackServer secure(LoopbackOptions{.tls = true});
    secure.push({.pieces = {"secret"}});
    HttpClient client(HttpClientOptions{.ca_file = secure.ca_file()});
    auto first = client.fetch(get(plain.url("/")), 1024, {});
    // The exit code tells which step went wrong: 2 for the plain request, 3 when the TLS request
    // succeeded and so the file had no effect, 4 when it failed for a reason other than TLS.
    if (!first || first->body != "plain") return 2;
    const test::TempDir dir("openssl-conf");
    test::write_file(dir / "openssl.cnf",
                     "openssl_conf = openssl_init\n"
                     "[openssl_init]\nssl_conf = ssl_section\n"
                     "[ssl_section]\nsystem_default = system_default_section\n"
                     "[system_default_section]\nMinProtocol = TLSv1.3\n"
                     "Ciphersuites = TLS_AES_128_CCM_8_SHA256\n");
    ::setenv("OPENSSL_CONF", (dir / "openssl.cnf").c_str(), 1);
    auto reply = client.fetch(get(secure.url("/")), 1024, {});
    if (reply) return 3;
    // EXPECT_EXIT matches its pattern against the child's standard error, so the message has to be
    // printed there.
    std::fprintf(stderr, "%s\n", reply.error().message.c_str());
    return reply.error().cause == HttpCause::kTls ? 0 : 4;
  };
  // run() returns before std::exit() is called, so its servers and temporary directory are
  // destroyed first; std::exit() does not unwind local objects.
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "handshake failure");
}

TEST(HttpFetch, PinnedAddressesStayWithTheirRequest) {
  LoopbackServer server;
  server.push({.pieces = {"pinned"}});
  // The name cannot be looked up, so the first fetch can succeed only through its pin, and the
  // second only if something of that pin stayed behind.
  const std::string host = unresolvable_host();
  const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/";
  // Pins are refused on a client that shares its DNS cache, so sharing has to be off.
  HttpClient client(HttpClientOptions{.share_dns_cache = false});

  std::vector<std::pair<std::string, int>> peers;
  HttpRequest pinned = get(url);
  pinned.pins = {{host, server.port(), {"127.0.0.1"}}};
  // Receives the address actually connected to. One entry in `peers` means one connection was
  // checked, and it must be the pinned address with the server's port.
  pinned.connect_check = [&](std::string_view ip, int port) {
    peers.emplace_back(std::string(ip), port);
    return true;
  };
  auto reply = client.fetch(std::move(pinned), 1024, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "pinned");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], std::make_pair(std::string("127.0.0.1"), int{server.port()}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A pin changes only where the connection goes. The Host header still carries the name from the
  // URL, with its port.
  EXPECT_EQ(reqs[0].header_values("host"),
            std::vector<std::string>{host + ":" + std::to_string(server.port())});

  // The next request of the same client looks the name up again (and fails).
  auto unpinned = client.fetch(get(url), 1024, {});
  ASSERT_FALSE(unpinned);
  // kDns also shows that the connection opened for the pinned request was not used again: reusing
  // it would have needed no lookup, and the fetch would have succeeded.
  EXPECT_EQ(unpinned.error().cause, HttpCause::kDns);
}

TEST(HttpFetch, RedirectHopsCarryTheirOwnPins) {
  LoopbackServer first;
  LoopbackServer second;
  // The prefixes make two different names, neither of which resolves, so each hop depends on a pin
  // of its own.
  const std::string a = "a" + unresolvable_host();
  const std::string b = "b" + unresolvable_host();
  const std::string b_url = "http://" + b + ":" + std::to_string(second.port()) + "/next";
  first.push(redirect_to(b_url));
  second.push({.pieces = {"second"}});
  HttpRequest request = get("http://" + a + ":" + std::to_string(first.port()) + "/");
  request.max_redirects = 1;
  request.pins = {{a, first.port(), {"127.0.0.1"}}};
  request.on_redirect = [&](RedirectHop& hop) {
    EXPECT_EQ(hop.to, b_url);
    // The callback gets the hop by reference and can write to it before the request goes out. The
    // request's own pins cover only the first name, so without this line the second hop would fail
    // in its lookup.
    hop.pins = {{b, second.port(), {"127.0.0.1"}}};
    return true;
  };
  HttpClient client(HttpClientOptions{.share_dns_cache = false});
  auto reply = client.fetch(std::move(request), 1024, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "second");
  EXPECT_EQ(reply->url, b_url);
}

TEST(HttpFetch, ConnectToSendsANamedSiteToTheLoopbackServer) {
  LoopbackServer server;
  server.push({.pieces = {"rerouted"}});
  std::string seen_ip;
  HttpRequest request = get("http://site.test/x");
  // Matches the URL's host and its default port 80, and sends the connection to the loopback
  // server's address and port instead. The check below sees that real address, while the Host
  // header stays "site.test", without a port because 80 is the default for http.
  request.connect_to = {{"site.test", 80, "127.0.0.1", server.port()}};
  request.connect_check = [&](std::string_view ip, int) {
    seen_ip = ip;
    return true;
  };
  HttpClient client;
  auto reply = client.fetch(std::move(request), 1024, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "rerouted");
  EXPECT_EQ(seen_ip, "127.0.0.1");
  EXPECT_EQ(server.requests().at(0).header_values("host"), std::vector<std::string>{"site.test"});
}

TEST(HttpFetch, CancellationIsPromptInEveryWait) {
  LoopbackServer slow;              // answers late, or stalls mid-body
  LoopbackServer plain_as_tls;      // never answers a TLS handshake
  StalledListener stalled_connect;  // never completes a TCP handshake
  struct Case {
    const char* name;
    std::string url;
    std::optional<Reply> first;
    std::optional<Reply> second;
  };
  // Each row stalls at a different stage. The redirect row uses two replies, a redirect that is
  // answered at once and then a head held back for ten minutes, so the stop falls into the second
  // hop.
  std::vector<Case> cases = {
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(plain_as_tls.port()) + "/",
       std::nullopt, std::nullopt},
      {"head", slow.url("/"), Reply{.pieces = {"x"}, .head_delay = 10min}, std::nullopt},
      {"redirect hop", slow.url("/"), redirect_to("/next"),
       Reply{.pieces = {"x"}, .head_delay = 10min}},
      {"body", slow.url("/"), Reply{.pieces = {"a", "b"}, .piece_delay = 10min}, std::nullopt},
  };
  // Added only where the network stack leaves a handshake pending; elsewhere there would be no
  // connect wait to cancel.
  if (stalled_connect.stalls()) {
    cases.push_back({"connect", stalled_connect.url(), std::nullopt, std::nullopt});
  }
  // libcurl reads its trust store inside the connect step, in one call that no
  // wake-up can cut short; a one-certificate file keeps that step short, so the
  // handshake's own wait is what gets cancelled.
  LoopbackServer small_trust_store(LoopbackOptions{.tls = true});
  // One client serves all the rows, so a cancelled transfer must also leave it fit for the next
  // request.
  HttpClient client(HttpClientOptions{.ca_file = small_trust_store.ca_file()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.first) slow.push(*c.first);
    if (c.second) slow.push(*c.second);
    HttpRequest request = get(c.url);
    request.max_redirects = 3;
    std::stop_source source;
    std::chrono::steady_clock::time_point cancelled_at;
    std::jthread canceller([&] {
      // The 50 ms give the loopback exchange time to reach the wait that the row names.
      std::this_thread::sleep_for(50ms);
      // Taken just before the stop, so that the sleep is not counted. It is read only after the
      // join below, which keeps the two threads from touching it at once.
      cancelled_at = std::chrono::steady_clock::now();
      source.request_stop();
    });
    auto reply = client.fetch(std::move(request), 1 << 20, source.get_token());
    // Taken before the join, so that it measures when fetch() returned and not when the canceller
    // finished.
    auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, HttpCause::kCancelled);
    EXPECT_EQ(reply.error().message, "Request aborted");
    // Wake-up is immediate (well under 100 ms). Without the cancel every
    // wait lasts ten minutes or more (the request sets no time limit): a
    // bound no loaded machine reaches still tells the two apart.
    EXPECT_LT(returned_at - cancelled_at, 30s);
  }
}

}  // namespace http_test
}  // namespace tessaron::base
