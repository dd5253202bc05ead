#include "base/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "support/loopback_server.h"

namespace tessaron::base {
namespace {

using test::LoopbackServer;
using test::Reply;
using namespace std::chrono_literals;

struct BodyResult {
  std::string bytes;
  bool ended = false;  // the clean end was seen
  std::optional<HttpError> error;
};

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
    EXPECT_FALSE((*chunk)->empty());
    r.bytes.append(**chunk);
  }
}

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
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/messages?x=1");
    EXPECT_EQ(reqs[0].body, "{\"q\":true}");
    EXPECT_EQ(reqs[0].header_values("x-api-key"), std::vector<std::string>{"k"});
    EXPECT_EQ(reqs[0].header_values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(reqs[0].header_values("expect").empty());
  }
}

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
  const HttpHeader bad[] = {{"x-a", "v\r\nInjected: 1"}, {"bad name", "v"}, {"", "v"}};
  for (const auto& h : bad) {
    SCOPED_TRACE(h.name);
    HttpStream s = client.stream({server.url(), {h}, "{}"});
    auto head = s.wait_head({});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, HttpError::Kind::kFailed);
    EXPECT_TRUE(head.error().message.starts_with("builder error: ")) << head.error().message;
  }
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
  auto body = s.read_body(9, {});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "slow down");
}

TEST(HttpStream, InterimResponsesAreNotReported) {
  LoopbackServer server;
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
  HttpStream s = client.stream({"ftp://127.0.0.1/x", {}, "{}"});
  auto head = s.wait_head({});
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message.starts_with("builder error: ")) << head.error().message;
}

// Cancels `source` from another thread after `delay`.
struct CancelLater {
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
    ASSERT_TRUE(s.wait_head({}));
    std::stop_source source;
    auto started = std::chrono::steady_clock::now();
    std::optional<HttpError> error;
    {
      CancelLater cancel(source, 30ms);
      if (c.read_error_body) {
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
    // Wakes at once (about the 30 ms delay); the bound is loose so that a
    // loaded machine cannot make it flaky, yet far below a stuck wait.
    EXPECT_LT(elapsed, 2s);
  }
}

TEST(HttpStream, AlreadyCancelledTokenSendsNothing) {
  LoopbackServer server;
  HttpClient client;
  HttpStream s = client.stream(post(server));
  std::stop_source source;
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
    s.emplace(client.stream(post(server)));
  }
  ASSERT_TRUE(s->wait_head({}));
  BodyResult body;
  std::thread other([&] { body = drain(*s); });
  other.join();
  EXPECT_TRUE(body.ended);
  EXPECT_EQ(body.bytes, "reply 1");
}

TEST(HttpStream, LaterStreamsReuseTheClientsConnection) {
  LoopbackServer server;
  for (int i = 0; i < 3; ++i) server.push({.pieces = {"ok"}});
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    HttpStream s = client.stream(post(server));
    ASSERT_TRUE(drain(s).ended);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
}

TEST(HttpStream, ConcurrentStreamsOfOneClient) {
  LoopbackServer server;
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i) server.push({.pieces = {"x", "y"}});
  HttpClient client;
  std::vector<std::jthread> threads;
  std::vector<BodyResult> results(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      HttpStream s = client.stream(post(server));
      results[static_cast<std::size_t>(i)] = drain(s);
    });
  }
  threads.clear();
  for (const auto& r : results) {
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, "xy");
  }
}

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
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
  const std::string proxied_url = "http://upstream.invalid:81/v1/messages";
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

TEST(DecodeBodyText, CharsetAndByteOrderMark) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"plain utf-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"utf-8 bom removed", "\xEF\xBB\xBFok", "", "ok"},
      {"utf-16le bom wins over charset", std::string("\xFF\xFEo\0k\0", 6),
       "text/plain; charset=utf-8", "ok"},
      {"utf-16be bom", std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
      {"charset latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted charset", "caf\xE9", "text/plain;charset=\"windows-1252\"", "caf\xC3\xA9"},
      {"utf-16 label means little-endian", std::string("o\0k\0", 4), "text/plain; charset=utf-16",
       "ok"},
      {"unknown charset falls back to utf-8", "caf\xC3\xA9", "text/plain; charset=no-such-set",
       "caf\xC3\xA9"},
      {"malformed utf-8 replaced",
       "a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"odd utf-16 tail replaced", std::string("\xFF\xFEo\0k", 5), "", "o\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected);
  }
}

}  // namespace
}  // namespace tessaron::base
