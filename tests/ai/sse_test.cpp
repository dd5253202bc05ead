/*
 * Feeds scripted byte streams to the event framer and to the payload layer above it, and compares
 * what comes out as text. In the table tests a pull function hands out chunks, a drain loop takes
 * items until the source ends, and `describe` turns actual and expected items into strings.
 * Sources are drained both by value and through views, which must agree. The pull counters belong
 * to the tests and show how far a source has read, so they can prove that it stopped in time. The
 * last tests put a real HTTP transfer from a loopback server in place of the scripted pull.
 */
#include "ai/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/loopback_server.h"

namespace tessaron::ai {
namespace sse_test {

using namespace std::chrono_literals;
using namespace std::string_literals;

// One item a source yields: an event or an error text.
using Item = std::variant<SsePayload, std::string>;

// The defaults describe an event whose stream has set no name, id or retry. Id and retry are the
// values in force when the event is dispatched, so an event can carry an id that an earlier one
// set.
SsePayload ev(std::string data, std::string event = "message", std::string id = "",
              std::optional<std::chrono::milliseconds> retry = std::nullopt) {
  return SsePayload{std::move(event), std::move(data), std::move(id), retry};
}

// A pull function over fixed chunks that counts how many were taken.
SseChunkPull pull_from(const std::vector<std::string>& chunks, std::size_t* pulled) {
  // The closure keeps a reference to `chunks` and a pointer to the counter, and hands out views
  // into the strings, so both must outlive the source. The counter is also the read position and
  // has to start at 0.
  return [&chunks, pulled](std::stop_token) -> base::Result<std::optional<std::string_view>> {
    // The end can be pulled repeatedly and isn't counted, so the counter stops at the number of
    // chunks.
    if (*pulled == chunks.size()) return std::optional<std::string_view>();
    return std::optional<std::string_view>(chunks[(*pulled)++]);
  };
}

// `n` must not be 0, or the loop would never advance on a non-empty body. The last piece takes the
// rest: 10 bytes split by 7 give pieces of 7 and 3. An empty body gives no pieces.
std::vector<std::string> split_every(std::string_view body, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += n) out.emplace_back(body.substr(i, n));
  return out;
}

// Every item up to the end. A source must end after an error; at most 1000
// items are taken so that a source that never ends fails instead of hanging.
template <class Source>
std::vector<Item> collect(Source& source) {
  std::vector<Item> items;
  for (int i = 0; i < 1000; ++i) {
    auto next = source.next({});
    if (!next) {
      items.emplace_back(next.error());
      // Goes on after an error instead of returning, so that a repeated error or a late event
      // lands in the list and fails the comparison.
      continue;
    }
    if (!next->has_value()) return items;
    items.emplace_back(std::move(**next));
  }
  ADD_FAILURE() << "source did not end";
  return items;
}

// The same through next_view, whose events live in slots that later events
// reuse: each is copied before the next call.
template <class Source>
std::vector<Item> collect_views(Source& source) {
  std::vector<Item> items;
  for (int i = 0; i < 1000; ++i) {
    auto next = source.next_view({});
    if (!next) {
      items.emplace_back(next.error());
      continue;
    }
    // Here the end is a null pointer inside a successful result, where `next` gives an empty
    // optional.
    if (*next == nullptr) return items;
    items.emplace_back(**next);
  }
  ADD_FAILURE() << "source did not end";
  return items;
}

std::vector<Item> frame(const std::vector<std::string>& chunks, std::size_t max = kSseMaxBytes,
                        bool views = false) {
  // The pull function needs a counter, but its value isn't looked at here. Source and counter may
  // die with this call because the returned items own their strings.
  std::size_t pulled = 0;
  SseEventSource source(pull_from(chunks, &pulled), max);
  return views ? collect_views(source) : collect(source);
}

std::string describe(const std::vector<Item>& items) {
  std::string s;
  for (const auto& item : items) {
    if (const auto* p = std::get_if<SsePayload>(&item)) {
      // The event name comes first here, while `ev` takes the data first. A missing retry shows as
      // "-", so it differs from a retry of 0. For example, `ev("b", "message", "", 1500ms)`
      // becomes "{message|b||1500} ", and the blank after the brace belongs to the expected
      // literals too.
      s += "{" + p->event + "|" + p->data + "|" + p->id + "|" +
           (p->retry ? std::to_string(p->retry->count()) : "-") + "} ";
    } else {
      s += "error(" + std::get<std::string>(item) + ") ";
    }
  }
  return s;
}

// `max` stands last so that a fixture can leave it out and get the default limit.
struct Fixture {
  const char* name;
  std::string body;
  std::vector<Item> expected;
  std::size_t max = kSseMaxBytes;
};

const std::string kInvalidUtf8 = "invalid UTF-8 in server-sent event stream";

// Id and retry carry over to later events, but the name does not. In the id fixture the `s` suffix
// keeps the NUL and what follows it in the body; a plain literal would end there. That id is
// ignored, so the event "c" still has id 1.
std::vector<Fixture> fixtures() {
  // The byte-order mark is a literal of its own because a hex escape takes in following hex
  // digits, and "da" of "data" would join it. The second mark stays part of its line, which makes
  // the field name unknown, so "b" yields no event. With a limit of 12, "data: 012345" just fits;
  // "data: 01234" and "data: 567890" also fit as lines, but not as one event.
  return {
      {"single event", "data: hello\n\n", {ev("hello")}},
      {"event name and multi-line data",
       "event: add\ndata: a\ndata:\ndata: b\n\n",
       {ev("a\n\nb", "add")}},
      {"mixed line ends",
       "data: a\r\n\r\ndata: b\r\rdata: c\n\ndata: d\r\n\n",
       {ev("a"), ev("b"), ev("c"), ev("d")}},
      {"comments, unknown fields, colon without blank",
       ": keep-alive\nfoo: bar\n:\ndata:x\n\n",
       {ev("x")}},
      {"only one blank removed", "data:  two\nevent:\tnamed\n\n", {ev(" two", "\tnamed")}},
      {"field without colon", "data\n\nevent\ndata: y\n\n", {ev(""), ev("y")}},
      {"id persists, empty id clears, NUL id ignored",
       "id: 1\ndata: a\n\ndata: b\n\nid: 2\0x\ndata: c\n\nid\ndata: d\n\n"s,
       {ev("a", "message", "1"), ev("b", "message", "1"), ev("c", "message", "1"),
        ev("d", "message", "")}},
      {"retry only when all digits",
       "retry: x1\ndata: a\n\nretry: 1500\ndata: b\n\nretry: 1.5\nretry:\ndata: c\n\n",
       {ev("a"), ev("b", "message", "", 1500ms), ev("c", "message", "", 1500ms)}},
      {"blank lines without data dispatch nothing and reset the name",
       "\n\nevent: gone\n\ndata: a\n\n\n",
       {ev("a")}},
      {"leading byte-order mark removed once",
       "\xEF\xBB\xBF"
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {ev("a")}},
      {"multi-byte characters",
       "data: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
       {ev("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")}},
      {"unterminated last event dropped", "data: a\n\ndata: b\n", {ev("a")}},
      {"unterminated last line dropped", "data: a\n\ndata: b", {ev("a")}},
      {"invalid UTF-8 ends the stream after the events before it",
       "data: a\n\ndata: \xFF\n\ndata: c\n\n",
       {ev("a"), kInvalidUtf8}},
      {"overlong encoding is invalid", "data: \xC0\xAF\n\n", {kInvalidUtf8}},
      {"surrogate is invalid", "data: \xED\xA0\x80\n\n", {kInvalidUtf8}},
      {"invalid byte in a comment", ": \xFE\ndata: a\n\n", {kInvalidUtf8}},
      {"line over the limit",
       "data: 0123456789\n\n",
       {"server-sent event line longer than 12 bytes"s},
       12},
      {"event over the limit",
       "data: 01234\ndata: 567890\n\n",
       {"server-sent event longer than 12 bytes"s},
       12},
      {"line at the limit", "data: 012345\n\n", {ev("012345")}, 12},
      {"an event after a fuller one keeps none of its fields",
       "event: big\nid: 7\nretry: 10\ndata: " + std::string(70000, 'q') +
           "\n\ndata: small\n\nevent: e\ndata: x\n\nid\ndata:\n\n",
       {ev(std::string(70000, 'q'), "big", "7", 10ms), ev("small", "message", "7", 10ms),
        ev("x", "e", "7", 10ms), ev("", "message", "", 10ms)}},
      {"long lines gathered from many pieces",
       "\xEF\xBB\xBF"
       "data: " +
           std::string(70000, 'x') + "\ndata: y\n\ndata:" + std::string(70000, 'z') + "\n\n",
       {ev(std::string(70000, 'x') + "\ny"), ev(std::string(70000, 'z'))}},
  };
}

// A chunk may end within a CR LF pair, a multi-byte character, the byte-order mark or a field
// name, and the framer has to carry its state across. The expected text is therefore built once
// per fixture and compared with each way of splitting.
TEST(SseEventSource, SameEventsWhateverTheChunkBoundaries) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string want = describe(f.expected);
    EXPECT_EQ(describe(frame({f.body}, f.max)), want) << "whole";
    EXPECT_EQ(describe(frame(split_every(f.body, 1), f.max)), want) << "1-byte pieces";
    EXPECT_EQ(describe(frame(split_every(f.body, 7), f.max)), want) << "7-byte pieces";
    // The last size gives the whole body as one piece. No fixture has an empty body, so the piece
    // size is not 0.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, f.body.size()}) {
      EXPECT_EQ(describe(frame(split_every(f.body, piece), f.max, true)), want)
          << "viewed, " << piece << "-byte pieces";
    }
    // Every single cut, for the short fixtures.
    for (std::size_t cut = 1; cut < f.body.size() && f.body.size() < 1000; ++cut) {
      // A body of n bytes is framed n - 1 times here, which is why the loop condition leaves out
      // the bodies with runs of 70000 bytes.
      std::vector<std::string> two = {f.body.substr(0, cut), f.body.substr(cut)};
      EXPECT_EQ(describe(frame(two, f.max)), want) << "cut at " << cut;
    }
  }
}

TEST(SseEventSource, PullErrorIsYieldedOnceAfterEarlierEvents) {
  int pulls = 0;
  SseEventSource source([&pulls](std::stop_token) -> base::Result<std::optional<std::string_view>> {
    // One chunk holds a complete event and the start of another. The complete one must come out
    // before the error, and the partial one is dropped.
    if (++pulls == 1) return std::optional<std::string_view>("data: a\n\ndata: partial");
    return base::Err(std::string("connection reset"));
  });
  EXPECT_EQ(describe(collect(source)), "{message|a||-} error(connection reset) ");
  // `collect` calls `next` again after the error, so a count of 2 shows that the failed pull isn't
  // repeated.
  EXPECT_EQ(pulls, 2);
}

// The token is stopped before the call, so the pull can record that it received this very token.
// Its error text must come back unchanged.
TEST(SseEventSource, PassesTheStopTokenToThePull) {
  std::stop_source stop;
  stop.request_stop();
  bool saw_stop = false;
  SseEventSource source([&](std::stop_token t) -> base::Result<std::optional<std::string_view>> {
    saw_stop = t.stop_requested();
    return base::Err(std::string("Request aborted"));
  });
  auto r = source.next(stop.get_token());
  EXPECT_TRUE(saw_stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Request aborted");
}

// The pull counts show that reading stops at the marker. In the first case the third chunk is
// invalid UTF-8 and would add an error if it were framed. In the trimmed case the second, empty
// data line adds a newline after the marker, and that is trimmed as well.
TEST(SsePayloadStream, DoneMarkerEndsAndNothingAfterIsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
    std::size_t pulls;
  };
  const Case cases[] = {
      {"plain",
       {"data: a\n\n", "data: [DONE]\n\n", "data: \xFF garbage\n\n"},
       "{message|a||-} ",
       2},
      {"trimmed with Unicode white space",
       {"data:  [DONE]\xE3\x80\x80\ndata:\n\n", "data: b\n\n"},
       "",
       1},
      {"lower case is a payload", {"data: [done]\n\n"}, "{message|[done]||-} ", 1},
      {"inside other text is a payload", {"data: x[DONE]\n\n"}, "{message|x[DONE]||-} ", 1},
      {"framing error ends the stream",
       {"data: a\n\n", "data: \xFF\n\n", "data: never\n\n"},
       "{message|a||-} error(invalid UTF-8 in server-sent event stream) ",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pulled = 0;
    SsePayloadStream payloads = payloads_from_events(SseEventSource(pull_from(c.chunks, &pulled)));
    EXPECT_EQ(describe(collect(payloads)), c.expected);
    EXPECT_EQ(pulled, c.pulls);
    // The view run needs a counter of its own, since the first one is already at its final
    // position.
    std::size_t pulled_again = 0;
    SsePayloadStream viewed =
        payloads_from_events(SseEventSource(pull_from(c.chunks, &pulled_again)));
    EXPECT_EQ(describe(collect_views(viewed)), c.expected);
    EXPECT_EQ(pulled_again, c.pulls);
    // Ended for good.
    auto again = payloads.next({});
    // After the end a further call succeeds with an empty optional, also where the stream ended
    // with an error.
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(pulled, c.pulls);
  }
}

// Trimming covers white space beyond ASCII, here U+00A0 and U+2028 in their UTF-8 form. What
// remains must equal the marker in exact case.
TEST(SsePayloadStream, DoneMarkerTrim) {
  struct Case {
    std::string data;
    bool done;
  };
  const Case cases[] = {
      {"[DONE]", true},    {" \t[DONE]\n\r", true}, {"\xC2\xA0[DONE]\xE2\x80\xA8", true},
      {"[DONE] x", false}, {"[Done]", false},       {"", false},
      {"\xE2\x85", false},  // truncated sequence: no crash, not the marker
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_done_marker(c.data), c.done) << c.data;
  }
}

TEST(SsePayloadStream, OverRealHttpInSmallPieces) {
  test::LoopbackServer server;
  const std::string body =
      "event: message_start\r\ndata: {\"a\":1}\r\n\r\n: ping\n"
      "data: caf\xC3\xA9\n\ndata: [DONE]\n\ndata: \xFF never read\n\n";
  server.push({.pieces = split_every(body, 7)});
  base::HttpClient client;
  base::HttpStream http = client.stream({server.url(), {}, "{}"});
  ASSERT_TRUE(http.wait_head({}));
  SsePayloadStream payloads =
      payloads_from_events(SseEventSource(sse_pull_from_http(std::move(http))));
  EXPECT_EQ(describe(collect(payloads)), "{message_start|{\"a\":1}||-} {message|caf\xC3\xA9||-} ");
}

// A peer far faster than the reader: the body arrives whole and in order,
// and no chunk handed out holds much more than the transfer's pause mark
// (256 KiB) plus one read (64 KiB), however much the socket has buffered.
TEST(SsePayloadStream, FastLargeBodyArrivesWholeInBoundedChunks) {
  std::string body;
  // Each event carries its number and a letter that changes with it, so a lost or swapped chunk
  // shows. The 3 MiB body is more than nine times the largest chunk allowed below.
  for (int i = 0; body.size() < (std::size_t{3} << 20); ++i) {
    body += "data: {\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(100, 'a' + i % 26) +
            "\"}\n\n";
  }
  for (auto framing : {test::Reply::Framing::kChunked, test::Reply::Framing::kLength}) {
    SCOPED_TRACE(framing == test::Reply::Framing::kChunked ? "chunked" : "length");
    test::LoopbackServer server;
    server.push({.pieces = {body}, .framing = framing});
    base::HttpClient client;
    base::HttpStream http = client.stream({server.url(), {}, "{}"});
    ASSERT_TRUE(http.wait_head({}));
    // Lets the peer fill the socket buffers before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SseChunkPull pull = sse_pull_from_http(std::move(http));
    std::string received;
    std::size_t largest = 0;
    while (true) {
      auto chunk = pull({});
      ASSERT_TRUE(chunk) << chunk.error();
      if (!chunk->has_value()) break;
      largest = std::max(largest, (*chunk)->size());
      // The chunk is a view, so its bytes are copied before the next pull.
      received.append(**chunk);
    }
    // Compared inside `EXPECT_TRUE` so that a failure prints two sizes and not megabytes of text.
    EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
    EXPECT_LE(largest, std::size_t{320} << 10);
  }
}

TEST(SsePayloadStream, HttpFailureBecomesTheErrorText) {
  test::LoopbackServer server;
  // The header promises 1000 bytes, but 16 are sent before the reset, so the transfer can't pass
  // for a complete one. "data: b" has no line end and yields no event.
  server.push({.pieces = {"data: a\n\n", "data: b"},
               .framing = test::Reply::Framing::kLength,
               .declared_length = 1000,
               .end = test::Reply::End::kReset});
  base::HttpClient client;
  SsePayloadStream payloads = payloads_from_events(
      SseEventSource(sse_pull_from_http(client.stream({server.url(), {}, "{}"}))));
  EXPECT_EQ(describe(collect(payloads)), "{message|a||-} error(connection reset) ");
}

}  // namespace sse_test
}  // namespace tessaron::ai
