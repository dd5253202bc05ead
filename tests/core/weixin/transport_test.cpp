// The gateway transport against a loopback server standing in for the
// gateway, and the scripted sequence transport.

#include "core/weixin/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/log.h"
#include "core/weixin/http_transport.h"
#include "support/loopback_server.h"
#include "support/python_oracle.h"

namespace tessaron::core::weixin {
namespace weixin_transport_test {

using nlohmann::json;
using namespace std::chrono_literals;
using test::json_reply;
using test::LoopbackServer;
using test::Reply;

// Checks what HttpWeixinTransport puts on the wire and how an exchange comes back, either as
// parsed JSON or as an error text that callers see word for word. A test queues replies on the
// server, posts, then reads the recorded requests; a reply has to be pushed before the post that
// uses it. Later tests call gateway_url and gateway_body directly, with no server, and compare the
// JSON forms of the request and response records. The last ones turn JSON elements into steps with
// parse_transport_sequence and play them through SequenceTransport.
constexpr const char* kEndpoint = "ilink/bot/sendmessage";

// Passing {} as the payload makes a JSON null, not an empty object, so such a request goes out
// with the body null and gets no base_info.
WeixinTransportRequest request_of(json payload, std::string token = "tok",
                                  std::uint64_t timeout_ms = 30000) {
  return {kEndpoint, timeout_ms, std::move(token), std::move(payload)};
}

// Takes two digits at a time, so "e4b8" gives the bytes E4 B8. An odd last digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// An empty string passes, so the caller checks the length as well.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// leak from one test to the next. Within one test they add up over all posts.
class WeixinHttpTransportTest : public ::testing::Test {
 protected:
  // A new transport per call: nothing a transport might keep can carry over between the cases of a
  // loop.
  base::Result<json> post(const WeixinTransportRequest& request) {
    HttpWeixinTransport transport(server_.url("/"));
    return transport.post(request, {});
  }
  // An unexpected success is turned into text too, so a caller's comparison with the wanted error
  // fails and prints the answer that came instead.
  std::string failure(const WeixinTransportRequest& request) {
    auto answer = post(request);
    if (answer) return "unexpected answer " + answer->dump();
    return answer.error();
  }

  LoopbackServer server_;
};

TEST_F(WeixinHttpTransportTest, PostsHeadersAndBodyInOrder) {
  server_.push(json_reply(R"({"ret":0})"));
  server_.push(json_reply(R"({"ret":1})"));
  // The base ends in two slashes: one "/" is put before the endpoint.
  HttpWeixinTransport transport(server_.url("//"));
  // The payload brings its own base_info and lists its keys out of order, to show in the body
  // check below that the gateway's base_info replaces the caller's and that keys are written
  // sorted: a, b, base_info.
  auto first = transport.post(request_of({{"base_info", "old"}, {"b", 1}, {"a", {{"z", 1}}}}), {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json::parse(R"({"ret":0})"));
  auto second = transport.post(request_of({}, "  spaced-token"), {});
  ASSERT_TRUE(second) << second.error();

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ilink/bot/sendmessage");
  EXPECT_EQ(r.body, R"({"a":{"z":1},"b":1,"base_info":{"channel_version":"2.2.0"}})");

  // Our six headers, in this order, each once.
  const char* names[] = {"Content-Type", "AuthorizationType",       "X-WECHAT-UIN",
                         "iLink-App-Id", "iLink-App-ClientVersion", "Authorization"};
  // Collects only the listed names, in the order they arrived, and passes over other headers such
  // as Host. A repeated header would make the list longer and an absent one shorter, so a single
  // comparison covers order, presence and count.
  std::vector<std::string> seen;
  for (const auto& [name, value] : r.headers) {
    for (const char* n : names) {
      if (name == n) seen.push_back(name);
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>(std::begin(names), std::end(names)));
  EXPECT_EQ(r.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.header_values("AuthorizationType"), std::vector<std::string>{"ilink_bot_token"});
  EXPECT_EQ(r.header_values("iLink-App-Id"), std::vector<std::string>{"bot"});
  EXPECT_EQ(r.header_values("iLink-App-ClientVersion"), std::vector<std::string>{"131584"});
  EXPECT_EQ(r.header_values("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_TRUE(r.header_values("Expect").empty());
  // "Bearer " plus the token's two leading spaces makes three spaces: the token is sent as given,
  // not trimmed.
  EXPECT_EQ(requests[1].header_values("Authorization"),
            std::vector<std::string>{"Bearer   spaced-token"});

  // A fresh UIN per post: 32 lower-case hex digits, version 4, RFC 4122 variant.
  std::string uin1 = r.header_values("X-WECHAT-UIN").at(0);
  // at(0) throws if the header is absent, which fails the test instead of reading past the end of
  // an empty vector.
  std::string uin2 = requests[1].header_values("X-WECHAT-UIN").at(0);
  for (const std::string& uin : {uin1, uin2}) {
    EXPECT_EQ(uin.size(), 32u);
    EXPECT_TRUE(is_lower_hex(uin)) << uin;
  }
  EXPECT_NE(uin1, uin2);
  // Python's uuid module gives a second opinion on the version and variant bits. Without Python
  // there is no output, and only this check is skipped.
  if (auto oracle = test::python_output(
          "import uuid,sys; u=uuid.UUID(sys.argv[1]); print(u.version, u.variant)", {uin1})) {
    EXPECT_EQ(*oracle, "4 specified in RFC 4122");
  }
}

// Only an object payload can take a base_info member, so arrays, strings and null must go out as
// plain JSON. On the way back, any JSON value counts as an answer, null included, and blanks
// around it are allowed.
TEST_F(WeixinHttpTransportTest, NonObjectPayloadsUnchangedAndAnswersOfAnyKind) {
  struct Case {
    const char* name;
    json payload;
    std::string body_sent;
    std::string answer;
    json expected;
  };
  const Case cases[] = {
      {"array payload, empty array answer", json::array({2, 1}), "[2,1]", "[]", json::array()},
      {"string payload, string answer", json("s"), "\"s\"", " \"ok\" ", json("ok")},
      {"null payload, null answer", json(nullptr), "null", "null", json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(json_reply(c.answer));
    auto answer = post(request_of(c.payload, ""));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.expected);
    // The server keeps the requests of earlier cases as well, so the last one belongs to this
    // case.
    const auto r = server_.requests().back();
    EXPECT_EQ(r.body, c.body_sent);
    // No token: no Authorization, but AuthorizationType all the same.
    EXPECT_TRUE(r.header_values("Authorization").empty());
    EXPECT_EQ(r.header_values("AuthorizationType").size(), 1u);
  }
}

TEST_F(WeixinHttpTransportTest, ErrorStatusesAndBodies) {
  // Each character is three bytes in UTF-8, so the 300 make 900 bytes. The error keeps the first
  // 200 characters, 600 bytes; a cut counted in bytes would keep fewer and could split a
  // character.
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "中";
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "中";
  const std::string prefix = std::string("iLink POST ") + kEndpoint;

  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // The status is judged before the JSON: "{}" under 429 is valid JSON and still an error. Reading
  // the body comes before both: with 3 of 10 declared bytes received, the read failure is reported
  // and the 500 is not mentioned. In the last row, column 6 is the closing brace, counted from 1.
  const Case cases[] = {
      {"500 with 300 characters", json_reply(chinese, 500),
       prefix + " HTTP 500 Internal Server Error: " + first200},
      {"our phrase, not the server's",
       {.pieces = {"HTTP/1.1 429 Slow Down\r\nContent-Length: 2\r\n\r\n{}"}, .raw = true},
       prefix + " HTTP 429 Too Many Requests: {}"},
      {"code without a phrase", json_reply("x", 418),
       prefix + " HTTP 418 <unknown status code>: x"},
      {"302 is not followed",
       {.status = 302, .headers = {{"Location", "/second"}}, .pieces = {"moved"}},
       prefix + " HTTP 302 Found: moved"},
      {"cut body under an error status",
       {.status = 500,
        .pieces = {"par"},
        .framing = Reply::Framing::kLength,
        .declared_length = 10,
        .end = Reply::End::kClose},
       prefix + " read body failed: unexpected eof"},
      {"empty body", json_reply(""),
       prefix + " invalid json: EOF while parsing a value at line 1 column 0"},
      {"not json", json_reply("{\"a\":}"),
       prefix + " invalid json: expected value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(c.reply);
    EXPECT_EQ(failure(request_of({})), c.error);
  }
  // The redirect's target was never asked for.
  for (const auto& r : server_.requests()) EXPECT_NE(r.target, "/second");
}

TEST_F(WeixinHttpTransportTest, DeepNestingIsAnErrorNotACrash) {
  // The brackets balance, so this is valid JSON and only its depth of 100000 can make it fail. A
  // parser that recursed without a limit could run out of stack here.
  server_.push(json_reply(std::string(100000, '[') + std::string(100000, ']')));
  std::string error = failure(request_of({}));
  // Only the start is compared; what follows the reason is left open.
  EXPECT_TRUE(error.starts_with(std::string("iLink POST ") + kEndpoint +
                                " invalid json: recursion limit exceeded"))
      << error;
}

TEST_F(WeixinHttpTransportTest, BodiesDecodedByMarkThenCharset) {
  // Prints the same JSON text twice as hex, first in GBK and then in UTF-16LE behind its byte
  // order mark, with one space between them.
  auto encoded = test::python_output(
      "import codecs; s=\"[\\\"中文 é\\\"]\"; "
      "print(s.encode(\"gbk\").hex(), (codecs.BOM_UTF16_LE + s.encode(\"utf-16-le\")).hex())");
  // Skips the whole test, including the UTF-8 cases that do not need Python.
  if (!encoded) GTEST_SKIP() << "python3 is not available";
  std::string gbk = from_hex(encoded->substr(0, encoded->find(' ')));
  std::string utf16 = from_hex(encoded->substr(encoded->find(' ') + 1));
  const json expected = json::array({"中文 é"});

  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // In the second row the label says gbk but the bytes are UTF-16, so decoding by the label would
  // not give the expected text.
  const Case cases[] = {
      {"gbk label", "application/json; charset=gbk", gbk},
      {"mark wins over the label", "application/json; charset=gbk", utf16},
      {"unknown label reads UTF-8", "application/json; charset=x-nothing", "[\"中文 é\"]"},
      {"no charset reads UTF-8", "application/json", "[\"中文 é\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push({.headers = {{"Content-Type", c.content_type}}, .pieces = {c.body}});
    auto answer = post(request_of({}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, expected);
  }
  // Malformed UTF-8 inside a string becomes U+FFFD.
  server_.push(json_reply("[\"a\xff\"]"));
  // The byte FF never occurs in UTF-8. It is replaced by a single U+FFFD, and the answer still
  // parses instead of failing.
  auto answer = post(request_of({}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::array({"a\uFFFD"}));
}

TEST_F(WeixinHttpTransportTest, BodyOverTheCapFails) {
  // 65 MiB in five pieces, under a limit generous enough for a loaded machine.
  Reply big{.headers = {{"Content-Type", "application/json"}}};
  // 5 times 13 MiB is 65 MiB, one more than the cap. The body is all blanks, which would be
  // invalid JSON if read to the end, so the error text tells the cap from a parse failure.
  for (int i = 0; i < 5; ++i) big.pieces.emplace_back(std::size_t{13} << 20, ' ');
  server_.push(std::move(big));
  EXPECT_EQ(failure(request_of({}, "tok", 120000)),
            std::string("iLink POST ") + kEndpoint + " read body failed: body exceeds 64 MiB");
}

TEST_F(WeixinHttpTransportTest, TimeLimits) {
  const std::string prefix = std::string("iLink POST ") + kEndpoint;
  // Like failure(), but for a server of the caller's choosing, since the slow and stalled replies
  // below run on servers of their own.
  const auto post_to = [](const LoopbackServer& server, std::uint64_t timeout_ms) {
    auto answer = HttpWeixinTransport(server.url("/")).post(request_of({}, "tok", timeout_ms), {});
    return answer ? "unexpected answer " + answer->dump() : answer.error();
  };
  // 0 expires at once: nothing connects.
  EXPECT_EQ(failure(request_of({}, "tok", 0)), prefix + " failed: timed out");
  // A huge limit is clamped, not read as "none" or as a negative number.
  server_.push(json_reply("[]"));
  // The reply is queued only after the post with limit 0, so this post is the one that receives
  // it.
  auto answer = post(request_of({}, "tok", UINT64_MAX));
  ASSERT_TRUE(answer) << answer.error();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].connection, 0u);  // the time-out of 0 never connected

  {
    LoopbackServer late;
    late.push({.pieces = {"[]"}, .head_delay = 5s});
    EXPECT_EQ(post_to(late, 200), prefix + " failed: timed out");
  }

  // A limit that passes once the head is in fails as a read of the body. The
  // answer says whether the head came in time: on a machine too busy to get
  // it within the limit, the limit grows (still far inside the suite's
  // liveness guard) until it does.
  std::string stalled;
  // Each try uses a new server that sends 3 of 10 declared bytes and then stalls. The loop goes on
  // only while the head itself timed out; if that happens at all three limits, the check after the
  // loop fails.
  for (const std::uint64_t limit_ms : {200, 2000, 20000}) {
    LoopbackServer server;
    server.push({.pieces = {"[1,"},
                 .framing = Reply::Framing::kLength,
                 .declared_length = 10,
                 .end = Reply::End::kStall});
    stalled = post_to(server, limit_ms);
    if (stalled != prefix + " failed: timed out") break;
  }
  EXPECT_EQ(stalled, prefix + " read body failed: timed out");
}

TEST_F(WeixinHttpTransportTest, TokenWithLineBreakIsRefusedUnsentAndUnlogged) {
  // The sink has to be in place before the first post, or lines logged by that post would be
  // missed by the search at the end.
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  const std::string token = "secret-abc\r\nX-Evil: 1";
  std::string error = failure(request_of({}, token));
  // The offset counts from the start of the header value: "Bearer " is 7 bytes and "secret-abc"
  // 10, so the carriage return is at byte 17. In the DEL case below, 7 plus 1 gives byte 8.
  EXPECT_EQ(error, "invalid Authorization header: control byte 0x0D at byte 17");
  EXPECT_EQ(error.find("secret"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
  // A DEL byte too, and a token that fails in transit: the token appears in
  // no log line and no failure text.
  EXPECT_EQ(failure(request_of({}, "a\x7f")),
            "invalid Authorization header: control byte 0x7F at byte 8");
  server_.push(json_reply("bad", 401));
  EXPECT_EQ(failure(request_of({}, "secret-abc")).find("secret"), std::string::npos);
  // Searches field values as well as messages, since a token could be logged in either.
  for (const auto& line : sink->lines()) {
    EXPECT_EQ(line.message.find("secret"), std::string::npos);
    for (const auto& field : line.fields) EXPECT_EQ(field.value.find("secret"), std::string::npos);
  }
}

TEST(WeixinHttpTransportFailures, NoAnswer) {
  std::string closed_url;
  {
    // The server is destroyed at the end of this block, which leaves a URL whose port no longer
    // has a listener.
    LoopbackServer gone;
    closed_url = gone.url("/");
  }
  struct Case {
    const char* name;
    std::string base;
    std::string error;  // exact, or a prefix when ending in "*"
  };
  const Case cases[] = {
      {"refused port", closed_url, "iLink POST e failed: connection refused"},
      {"another scheme", "file:///etc/passwd", "iLink POST e failed: builder error: *"},
      {"empty base", "", "iLink POST e failed: builder error: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructing with an unusable base does not fail; the error appears only when something is
    // posted.
    HttpWeixinTransport transport(c.base);
    auto answer = transport.post({"e", 2000, "tok", json::object()}, {});
    ASSERT_FALSE(answer);
    // The star is cut off before comparing, so the builder errors are fixed only up to their
    // detail.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(answer.error().starts_with(c.error.substr(0, c.error.size() - 1)))
          << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

TEST(WeixinGatewayTest, UrlAndBody) {
  // All trailing slashes of the base are dropped and one is put back, and a path in the base is
  // kept. An empty base gives just "/e", with no scheme or host.
  EXPECT_EQ(gateway_url("https://h//", "ilink/bot/x"), "https://h/ilink/bot/x");
  EXPECT_EQ(gateway_url("https://h/p", "e"), "https://h/p/e");
  EXPECT_EQ(gateway_url("", "e"), "/e");
  EXPECT_EQ(gateway_body(json::object()), R"({"base_info":{"channel_version":"2.2.0"}})");
  EXPECT_EQ(gateway_body(json("x")), R"("x")");
}

// ---------------------------------------------------------------------------

TEST(WeixinTransportRecordsTest, WrittenForms) {
  WeixinTransportRequest request{"ilink/bot/getupdates", 35000, "tok", {{"get_updates_buf", ""}}};
  // Both sides are compared as JSON values, so key order and the line break inside the literal do
  // not matter.
  EXPECT_EQ(json(request), json::parse(R"({"endpoint":"ilink/bot/getupdates","timeout_ms":35000,
      "token":"tok","payload":{"get_updates_buf":""}})"));
  EXPECT_EQ(json(WeixinTransportResponse{request, json::array()}),
            json({{"request", json(request)}, {"response", json::array()}}));
}

TEST(WeixinSequenceTransportTest, ReplaysStepsThenRunsOut) {
  // One step that answers and one that fails. The blanks around "down" show that the error text is
  // handed on untrimmed.
  auto steps = parse_transport_sequence(
      {json::parse(R"({"response":{"ret":0}})"), json::parse(R"({"error":" down "})")});
  ASSERT_TRUE(steps) << steps.error();
  SequenceTransport transport(std::move(*steps));
  WeixinTransportRequest request{"e", 1, "t", json::object()};

  auto first = transport.post(request, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json::parse(R"({"ret":0})"));
  auto second = transport.post(request, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), " down ");
  // Changes the endpoint so that the third record can be told from the first two: a post made
  // after the steps have run out fails, yet is still recorded.
  request.endpoint = "f";
  auto third = transport.post(request, {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "sequence transport exhausted");
  ASSERT_EQ(transport.requests().size(), 3u);
  EXPECT_EQ(transport.requests()[2].endpoint, "f");
  EXPECT_EQ(transport.remaining(), 0u);
}

TEST(WeixinSequenceTransportTest, ScriptParsing) {
  struct Case {
    const char* name;
    std::vector<json> elements;
    std::string error;  // empty: parsed
    // The default lets rows that expect an error leave out the steps.
    std::vector<TransportStep> steps{};
  };
  // What counts is that the response key is present, not its value, so null is a step that answers
  // null. In that row in_place_type names the JSON alternative outright. In the last row elements
  // 1 and 2 are both bad and only the first is reported, as sequence[1].
  const Case cases[] = {
      {"empty", {}, "", {}},
      {"response null wins over error",
       {json::parse(R"({"response":null,"error":"x"})")},
       "",
       {TransportStep(std::in_place_type<json>, nullptr)}},
      {"error kept untrimmed, other keys ignored",
       {json::parse(R"({"error":" x ","k":1})")},
       "",
       {TransportFailure{" x "}}},
      {"error not a string",
       {json::parse(R"({"error":5})")},
       "sequence[0] must include either response or error"},
      {"neither", {json::object()}, "sequence[0] must include either response or error"},
      {"not an object", {json("s")}, "sequence[0] must be an object"},
      {"first bad element counted from 0",
       {json::parse(R"({"response":1})"), json::array(), json("s")},
       "sequence[1] must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_transport_sequence(c.elements);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.steps);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace weixin_transport_test
}  // namespace tessaron::core::weixin
