/*
 * Checks how a failed HTTP exchange becomes an LlmError: its two text forms, the kind and message
 * chosen from a status, the retry hint read from the headers, the parsing of HTTP dates and, at
 * the end, map_http_error on responses from a local server. The earlier parts are the pieces of
 * the last one, whose tests expect the same message layout as the HttpStatusError table. Those
 * tests must queue a reply before calling open(), which waits for the response head and leaves the
 * body to map_http_error.
 */
#include "ai/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "support/loopback_server.h"

namespace tessaron::ai {
namespace error_test {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// display() puts a prefix for the kind before the raw message, while debug() quotes and escapes
// it. In the last row the quotes, the backslash and the line feed stay as they are in the first
// form and become escape sequences in the second.
TEST(LlmError, DisplayAndDebugForms) {
  struct Case {
    LlmError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {LlmError::request_failed("x"), "HTTP request failed: x", "RequestFailed(\"x\")"},
      {LlmError::parse_error("x"), "Failed to parse response: x", "ParseError(\"x\")"},
      {LlmError::stream_error("Request aborted"), "Stream error: Request aborted",
       "StreamError(\"Request aborted\")"},
      {LlmError::unauthorized(""), "Unauthorized: ", "Unauthorized(\"\")"},
      {LlmError::rate_limited("x"), "Rate limited: x", "RateLimited(\"x\")"},
      {LlmError::context_overflow("x"), "Context window overflow: x", "ContextOverflow(\"x\")"},
      {LlmError::stream_error("say \"hi\"\\\n"), "Stream error: say \"hi\"\\\n",
       "StreamError(\"say \\\"hi\\\"\\\\\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// 401 and 403 give unauthorized, 429 gives rate_limited, and the other statuses in the table, the
// redirect 302 among them, give request_failed. The body is copied untrimmed.
TEST(HttpStatusError, TextAndKind) {
  struct Case {
    int status;
    // Absent and zero are different: a hint of 0 is still written as retry-after-ms=0, while
    // std::nullopt leaves that part of the message out.
    std::optional<std::uint64_t> hint;
    const char* body;
    LlmError expected;
  };
  const Case cases[] = {
      {403, std::nullopt, "denied", LlmError::unauthorized("HTTP 403: denied").answered()},
      {401, std::nullopt, "no", LlmError::unauthorized("HTTP 401: no").answered()},
      {500, std::nullopt, "", LlmError::request_failed("HTTP 500: ").answered()},
      {429, 2000, "slow down",
       LlmError::rate_limited("HTTP 429 retry-after-ms=2000: slow down").answered()},
      {503, 0, " body kept as is \n",
       LlmError::request_failed("HTTP 503 retry-after-ms=0:  body kept as is \n").answered()},
      {302, std::nullopt, "moved", LlmError::request_failed("HTTP 302: moved").answered()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_status_error(c.status, c.hint, c.body), c.expected) << c.expected.message;
  }
}

// Keeps the entries in order and with duplicates, which the rows about the first value rely on.
base::HttpHeaders headers(std::vector<base::HttpHeader> entries) { return {std::move(entries)}; }

// A valid retry-after-ms wins; if it does not parse, retry-after is read, first as seconds and
// then as a date. With a repeated name the first value decides, even when a later one would parse.
// Only the seconds are trimmed.
TEST(ExtractRetryAfterMs, HeaderRules) {
  // A fixed time makes the date rows exact: 22:13:30 is ten seconds ahead and gives 10000. The
  // check after the table moves the time on by 1500 microseconds, which leaves 9998.5 ms, cut to
  // 9998.
  const auto now = Clock::time_point(std::chrono::seconds(1'700'000'000));  // 2023-11-14 22:13:20
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<base::HttpHeader> headers;
    std::optional<std::uint64_t> expected;
  };
  // Seconds are multiplied by 1000 and saturate: 18446744073709551 still fits as
  // 18446744073709551000, one more second does not and gives the maximum. A number too large for
  // 64 bits does not parse at all and gives no hint, in either header. A date that is now or past
  // gives no hint as well, unlike zero seconds, which gives 0.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"ms wins over seconds", {{"retry-after-ms", "1500"}, {"retry-after", "9"}}, 1500},
      {"names are case-insensitive", {{"Retry-After-Ms", "7"}}, 7},
      {"ms with plus", {{"retry-after-ms", "+15"}}, 15},
      {"ms not an integer falls through", {{"retry-after-ms", "1.5"}, {"retry-after", "3"}}, 3000},
      {"ms not an integer, nothing else", {{"retry-after-ms", "1.5"}}, std::nullopt},
      {"ms is not trimmed", {{"retry-after-ms", " 15"}}, std::nullopt},
      {"ms only the first value counts",
       {{"retry-after-ms", "x"}, {"retry-after-ms", "5"}},
       std::nullopt},
      {"ms 2^64-1", {{"retry-after-ms", "18446744073709551615"}}, max},
      {"ms overflow", {{"retry-after-ms", "18446744073709551616"}}, std::nullopt},
      {"ms plus alone", {{"retry-after-ms", "+"}}, std::nullopt},
      {"seconds trimmed", {{"retry-after", "  2\t"}}, 2000},
      {"seconds zero", {{"retry-after", "0"}}, 0},
      {"seconds only the first value counts",
       {{"retry-after", "x"}, {"retry-after", "5"}},
       std::nullopt},
      {"seconds just below saturation",
       {{"retry-after", "18446744073709551"}},
       18446744073709551000u},
      {"seconds saturate", {{"retry-after", "18446744073709552"}}, max},
      {"seconds too large for 64 bits is no date either",
       {{"retry-after", "18446744073709551616"}},
       std::nullopt},
      {"non-visible byte", {{"retry-after", "2\x01"}}, std::nullopt},
      {"non-ascii byte", {{"retry-after", "2\xC3\xA9"}}, std::nullopt},
      {"negative", {{"retry-after", "-1"}}, std::nullopt},
      {"imf-fixdate ten seconds ahead", {{"retry-after", "Tue, 14 Nov 2023 22:13:30 GMT"}}, 10000},
      {"rfc 850 ahead", {{"retry-after", "Tuesday, 14-Nov-23 22:13:25 GMT"}}, 5000},
      {"asctime ahead", {{"retry-after", "Tue Nov 14 22:13:21 2023"}}, 1000},
      {"date now", {{"retry-after", "Tue, 14 Nov 2023 22:13:20 GMT"}}, std::nullopt},
      {"date in the past", {{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}}, std::nullopt},
      {"wrong week day", {{"retry-after", "Mon, 14 Nov 2023 22:13:30 GMT"}}, std::nullopt},
      {"not GMT", {{"retry-after", "Tue, 14 Nov 2023 22:13:30 UTC"}}, std::nullopt},
      {"garbage", {{"retry-after", "soon"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_retry_after_ms(headers(c.headers), now), c.expected) << c.name;
  }
  // A date ahead of now counts down in whole milliseconds.
  EXPECT_EQ(extract_retry_after_ms(headers({{"retry-after", "Tue, 14 Nov 2023 22:13:30 GMT"}}),
                                   now + 1500us),
            9998u);
}

// The text must match one of the three forms completely: letter case counts and a trailing space
// is refused. A two-digit year 94 is read as 1994, and the third form pads a one-digit day with a
// space. The 1969 row has the right week day; it fails because it lies one second before the
// epoch.
TEST(ParseHttpDate, ThreeForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

// map_http_error over real responses.
class MapHttpError : public ::testing::Test {
 protected:
  // Returns once the head has arrived, so that map_http_error finds the status and headers ready
  // and does the reading of the body.
  base::HttpStream open() {
    base::HttpStream s = client_.stream({server_.url(), {}, "{}"});
    EXPECT_TRUE(s.wait_head({}));
    return s;
  }
  // Declared before the client so that it is destroyed after it, and the client's connections are
  // gone before the server is.
  test::LoopbackServer server_;
  base::HttpClient client_;
};

TEST_F(MapHttpError, RateLimitedWithRetryAfter) {
  // The body arrives in two pieces and must be joined before it goes into the message; the
  // header's 2 seconds appear as 2000 ms.
  server_.push(
      {.status = 429, .headers = {{"Retry-After", "2"}}, .pieces = {"{\"error\":", "\"busy\"}"}});
  EXPECT_EQ(
      map_http_error(open(), {}),
      LlmError::rate_limited("HTTP 429 retry-after-ms=2000: {\"error\":\"busy\"}").answered());
}

TEST_F(MapHttpError, Utf16BodyWithByteOrderMark) {
  // The two bytes are the UTF-16 little-endian byte order mark, and they outweigh the
  // charset=utf-8 that the reply declares.
  std::string body("\xFF\xFE", 2);
  // The braces matter: they build a string of two characters, the letter and a zero byte, where
  // parentheses would select the constructor that takes a count.
  for (char c : std::string("overloaded")) body += std::string{c, '\0'};
  // Cutting after 5 bytes splits the letter v from its zero byte, so decoding the pieces one by
  // one would go wrong.
  server_.push({.status = 500,
                .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                .pieces = {body.substr(0, 5), body.substr(5)}});
  EXPECT_EQ(map_http_error(open(), {}),
            LlmError::request_failed("HTTP 500: overloaded").answered());
}

TEST_F(MapHttpError, UnreadableBodyCountsAsEmpty) {
  // Announces 100 bytes, sends 7 and resets the connection. The 7 bytes are dropped instead of
  // being reported as a short body, and the status still decides the kind.
  server_.push({.status = 401,
                .pieces = {"partial"},
                .framing = test::Reply::Framing::kLength,
                .declared_length = 100,
                .end = test::Reply::End::kReset});
  EXPECT_EQ(map_http_error(open(), {}), LlmError::unauthorized("HTTP 401: ").answered());
}

TEST_F(MapHttpError, BodyIsCappedAtOneMebibyte) {
  // 1000 bytes over the limit. They are cut off without a marker and without turning the reply
  // into another error.
  std::string big(kMaxErrorBodyBytes + 1000, 'x');
  server_.push({.status = 400, .pieces = {big}, .framing = test::Reply::Framing::kLength});
  LlmError e = map_http_error(open(), {});
  EXPECT_EQ(e.message, "HTTP 400: " + std::string(kMaxErrorBodyBytes, 'x'));
}

TEST_F(MapHttpError, StalledBodyEndsOnCancellation) {
  server_.push({.status = 503,
                .pieces = {"half"},
                .framing = test::Reply::Framing::kLength,
                .declared_length = 100,
                .end = test::Reply::End::kStall});
  base::HttpStream s = open();
  std::stop_source stop;
  // Declared after the stop source it refers to, so the thread is joined before that source goes
  // away.
  std::jthread cancel([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Cancellation takes precedence over the status: the result is the abort error, with neither the
  // 503 nor the 4 bytes already received.
  EXPECT_EQ(map_http_error(std::move(s), stop.get_token()),
            LlmError::stream_error("Request aborted"));
}

}  // namespace error_test
}  // namespace tessaron::ai
