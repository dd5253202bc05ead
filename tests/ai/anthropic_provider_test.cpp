/*
 * Drives the Anthropic provider over real HTTP against a loopback server that plays back scripted
 * replies, and checks both what the caller sees and what the server received. Event-stream bodies
 * are built as plain text and put in a Reply; draining the provider's stream then gives printable
 * events, errors and an optional final message to compare. The request goes out only when the
 * stream is pulled, so run_once queues the reply before it drains. Between them the tests cover
 * decoding, error statuses, broken bodies, block limits, cancellation and the exact JSON of a
 * request.
 */
#include "ai/anthropic_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ai/retry.h"
#include "ai/stream_drain.h"
#include "support/loopback_server.h"

namespace tessaron::ai {
namespace anthropic_provider_test {

using nlohmann::json;
using test::LoopbackServer;
using test::Reply;
using namespace std::chrono_literals;

// The blank line made by the final "\n\n" closes the event, so results can be joined with + into a
// body. The data must hold no raw newline, because it is written as a single data line.
std::string sse(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// The example streams of the API's documentation.
const std::string kTextStream =
    sse("message_start",
        R"({"type": "message_start", "message": {"id": "msg_1nZdL29xx5MUA1yADyHTEsnR8uuvGzszyY", )"
        R"("type": "message", "role": "assistant", "content": [], "model": "model-x", )"
        R"("stop_reason": null, "stop_sequence": null, "usage": {"input_tokens": 25, )"
        R"("output_tokens": 1}}})") +
    sse("content_block_start",
        R"({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})") +
    sse("ping", R"({"type": "ping"})") +
    sse("content_block_delta",
        R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello"}})") +
    sse("content_block_delta",
        R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "!"}})") +
    sse("content_block_stop", R"({"type": "content_block_stop", "index": 0})") +
    sse("message_delta",
        R"({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence":null}, )"
        R"("usage": {"output_tokens": 15}})") +
    sse("message_stop", R"({"type": "message_stop"})");

// The fragment is itself a piece of JSON text carried inside a JSON string, so dump() adds the
// quotes and escapes. For example {"location": goes out as "{\"location\":". The index is fixed at
// 1, the place of the tool block in kToolStream.
std::string json_delta(std::string_view fragment) {
  return sse(
      "content_block_delta",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":)" +
          json(std::string(fragment)).dump() + "}}");
}

// The tool input comes in nine fragments, the first of them empty, cut without regard to JSON
// tokens: " \"San", " Francisc" and "o," share one string. No fragment is expected to parse alone;
// only the joined text gives the object with location and unit. The output count goes from 2 in
// message_start to 89 in message_delta, and the fixture expects 89, so the later count replaces
// the earlier one and is not added to it.
const std::string kToolStream =
    sse("message_start",
        R"({"type":"message_start","message":{"id":"msg_014p7gG3wDgGV9EUtLvnow3U","type":"message",)"
        R"("role":"assistant","model":"model-x","stop_sequence":null,"usage":{"input_tokens":472,)"
        R"("output_tokens":2},"content":[],"stop_reason":null}})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    sse("ping", R"({"type": "ping"})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Okay"}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", let's check"}})") +
    sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
        R"("id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_weather","input":{}}})") +
    json_delta("") + json_delta("{\"location\":") + json_delta(" \"San") + json_delta(" Francisc") +
    json_delta("o,") + json_delta(" CA\"") + json_delta(", ") + json_delta("\"unit\": \"fah") +
    json_delta("renheit\"}") +
    sse("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    sse("message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
        R"("usage":{"output_tokens":89}})") +
    sse("message_stop", R"({"type":"message_stop"})");

// Carries no usage in either message event, so the expected message has a default TokenUsage. The
// signature_delta yields no event of its own, but its text must end up in the finished thinking
// block, which is sent back only when it is signed.
const std::string kThinkingStream =
    sse("message_start",
        R"({"type": "message_start", "message": {"id": "msg_01", "type": "message", "role": )"
        R"("assistant", "content": [], "model": "model-x", "stop_reason": null, )"
        R"("stop_sequence": null}})") +
    sse("content_block_start",
        R"({"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", )"
        R"("thinking": ""}})") +
    sse("content_block_delta",
        R"({"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", )"
        R"("thinking": "Let me solve this step by step:\n\n1. First break down 27 * 453"}})") +
    sse("content_block_delta",
        R"({"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", )"
        R"("thinking": "\n2. 453 = 400 + 50 + 3"}})") +
    sse("content_block_delta",
        R"({"type": "content_block_delta", "index": 0, "delta": {"type": "signature_delta", )"
        R"("signature": "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}})") +
    sse("content_block_stop", R"({"type": "content_block_stop", "index": 0})") +
    sse("content_block_start",
        R"({"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}})") +
    sse("content_block_delta",
        R"({"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", )"
        R"("text": "27 * 453 = 12,231"}})") +
    sse("content_block_stop", R"({"type": "content_block_stop", "index": 1})") +
    sse("message_delta",
        R"({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": null}})") +
    sse("message_stop", R"({"type": "message_stop"})");

// The server is overloaded in the middle of the answer; the body then ends.
const std::string kOverloadedStream =
    sse("message_start",
        R"({"type":"message_start","message":{"usage":{"input_tokens":3,"output_tokens":1}}})") +
    sse("ping", R"({"type": "ping"})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})") +
    sse("error",
        R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})");

// The model set here must lose to the one in the stream options: the request bodies are expected
// to say "model-x", so "ignored" showing up there means the precedence has changed.
ProviderConfig config_for(const LoopbackServer& server, std::string api_key = "sk-test") {
  ProviderConfig config;
  config.api_key = std::move(api_key);
  config.base_url = server.url("/");
  config.model = "ignored";
  return config;
}

// Sets only what a request needs, so the defaults show in the body: max_tokens appears as 8192
// although it is not given here. Tests that need more fill in the returned options.
StreamOptions question(std::optional<std::stop_token> stop = std::nullopt) {
  StreamOptions options;
  options.model = "model-x";
  options.messages = {Message::User{"What is the weather?"}};
  options.cancel_token = std::move(stop);
  return options;
}

// Queues one reply and makes one call. The provider is a local, so the stream has to be drained
// before returning; only the collected outcome leaves the function. The server stays with the
// caller, who can inspect its requests afterwards.
StreamOutcome run_once(LoopbackServer& server, Reply reply, StreamOptions options = question()) {
  server.push(std::move(reply));
  AnthropicProvider provider(config_for(server));
  auto stream = provider.stream(std::move(options));
  return drain(*stream);
}

// Pairs a body with the two views a caller gets of it: the events in order of arrival, and the
// message put together at the end. The body is a pointer to a string at namespace scope, which
// outlives every copy of the fixture.
struct Fixture {
  const char* name;
  const std::string* body;
  std::vector<std::string> events;
  AssistantMessage message;
};

// The position in this list is the first test parameter, so a new entry also needs a higher upper
// bound in the Range of INSTANTIATE_TEST_SUITE_P, or it never runs. The name becomes part of a
// test name, where GoogleTest takes only letters, digits and underscores and wants no duplicates.
std::vector<Fixture> fixtures() {
  using CB = ContentBlock;
  // Events keep each delta apart while the message joins them: "Hello" and "!" are two events but
  // one text block, "Hello!". An empty tool fragment still counts as an event. After the overload
  // error a "done" still follows, with the partial text "Hel" and no stop reason, since no
  // message_delta arrived.
  return {
      {"text",
       &kTextStream,
       {"text Hello", "text !", "done"},
       AssistantMessage{{CB::Text{"Hello!"}}, StopReason::kEndTurn, TokenUsage{25, 15}}},
      {"tool_use",
       &kToolStream,
       {"text Okay", "text , let's check", "call toolu_01T1x1fJ34qAmk2tNTrN7Up6",
        "use toolu_01T1x1fJ34qAmk2tNTrN7Up6 get_weather", "input toolu_01T1x1fJ34qAmk2tNTrN7Up6 ",
        "input toolu_01T1x1fJ34qAmk2tNTrN7Up6 {\"location\":",
        "input toolu_01T1x1fJ34qAmk2tNTrN7Up6  \"San",
        "input toolu_01T1x1fJ34qAmk2tNTrN7Up6  Francisc", "input toolu_01T1x1fJ34qAmk2tNTrN7Up6 o,",
        "input toolu_01T1x1fJ34qAmk2tNTrN7Up6  CA\"", "input toolu_01T1x1fJ34qAmk2tNTrN7Up6 , ",
        "input toolu_01T1x1fJ34qAmk2tNTrN7Up6 \"unit\": \"fah",
        "input toolu_01T1x1fJ34qAmk2tNTrN7Up6 renheit\"}", "done"},
       AssistantMessage{{CB::Text{"Okay, let's check"},
                         CB::ToolUse{"toolu_01T1x1fJ34qAmk2tNTrN7Up6",
                                     "get_weather",
                                     {{"location", "San Francisco, CA"}, {"unit", "fahrenheit"}}}},
                        StopReason::kToolUse,
                        TokenUsage{472, 89}}},
      {"thinking",
       &kThinkingStream,
       {"thinking Let me solve this step by step:\n\n1. First break down 27 * 453",
        "thinking \n2. 453 = 400 + 50 + 3", "text 27 * 453 = 12,231", "done"},
       AssistantMessage{
           {CB::Thinking{
                "Let me solve this step by step:\n\n1. First break down 27 * 453\n2. 453 = "
                "400 + 50 + 3",
                "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"},
            CB::Text{"27 * 453 = 12,231"}},
           StopReason::kEndTurn,
           TokenUsage{}}},
      {"overloaded",
       &kOverloadedStream,
       {"text Hel", "error Stream error: Overloaded", "done"},
       AssistantMessage{{CB::Text{"Hel"}}, std::nullopt, TokenUsage{3, 1}}},
  };
}

// The parameters are the index into fixtures() and the piece size in bytes, where 0 stands for the
// body in one piece.
class AnthropicFixtures : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

// The outcome must not depend on where the network cuts the body. Pieces of 1 byte put a cut at
// every possible place, inside field names, JSON tokens and the blank line between events; pieces
// of 7 bytes mix several lines' ends and starts.
TEST_P(AnthropicFixtures, ReplayWholeAndInPieces) {
  const auto [which, piece] = GetParam();
  // Copied by value because fixtures() returns a temporary vector; a reference to its element
  // would dangle after this statement.
  const Fixture fixture = fixtures()[which];
  SCOPED_TRACE(fixture.name);
  LoopbackServer server;
  StreamOutcome outcome = run_once(server, {.pieces = split_every(*fixture.body, piece)});
  EXPECT_EQ(outcome.events, fixture.events);
  // Stops here when there is no message, since the next line dereferences it.
  ASSERT_TRUE(outcome.done.has_value());
  EXPECT_TRUE(*outcome.done == fixture.message) << to_json(*outcome.done).dump();
  // An error event of the server carries no status: the retry rules do not
  // repeat the call for it.
  // It is the server's own error answer, which alone may report an overflow.
  for (const LlmError& e : outcome.errors) {
    EXPECT_FALSE(is_retryable_llm_error(e));
    EXPECT_TRUE(e.error_answer);
  }

  // The request is checked after the drain, when it has surely been sent. Exactly one is expected,
  // also for the overloaded fixture, so the provider does not retry by itself.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages");
  // Comparing with a one-element list also catches a header that is sent twice.
  EXPECT_EQ(requests[0].header_values("x-api-key"), std::vector<std::string>{"sk-test"});
  EXPECT_EQ(requests[0].header_values("anthropic-version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_EQ(requests[0].header_values("content-type"),
            std::vector<std::string>{"application/json"});
  // Compared as text, which works because nlohmann::json writes object keys in sorted order:
  // max_tokens, messages, model, stream. A new field in the request changes this string and the
  // longer one in SendsTheWireFormOfEveryBlockKind.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":8192,"messages":[{"content":"What is the weather?","role":"user"}],)"
            R"("model":"model-x","stream":true})");
}

INSTANTIATE_TEST_SUITE_P(Streams, AnthropicFixtures,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 4),
                                            ::testing::Values(0, 1, 7)),
                         [](const auto& info) {
                           // Gives names such as text_whole or tool_use_7_byte_pieces. Four
                           // fixtures times three sizes make twelve tests.
                           const std::size_t piece = std::get<1>(info.param);
                           return std::string(fixtures()[std::get<0>(info.param)].name) + "_" +
                                  (piece == 0 ? std::string("whole")
                                              : std::to_string(piece) + "_byte_pieces");
                         });

// An answer with a status other than success gives one error and nothing else, with the status and
// the decoded body in its text. Cases where the server did reply expect the answered() mark; the
// connection closed before any head does not carry it.
TEST(AnthropicProvider, ErrorStatusesEndTheStream) {
  // The length is given because the text holds NUL bytes, at which a plain C string would end. It
  // counts 2 bytes of byte-order mark, 10 for "over " and 2 for the euro sign, AC 20 in
  // little-endian order, which makes 14. The expected message holds that sign as the UTF-8 bytes
  // E2 82 AC.
  const std::string utf16_body(
      "\xFF\xFE"
      "o\0v\0e\0r\0 \0\xAC\x20",
      14);
  struct Case {
    const char* name;
    Reply reply;
    LlmError expected;
  };
  // Each entry adds one rule. The retry-after of 2 seconds is reported as 2000 ms, and "slow " and
  // "down" are joined. The byte-order mark wins over the charset named in the header. An empty
  // body leaves the text after "HTTP 500: " empty. A redirect is reported with its own status
  // instead of leading to a second request.
  const Case cases[] = {
      {"429 with retry-after",
       {.status = 429, .headers = {{"retry-after", "2"}}, .pieces = {"slow ", "down"}},
       LlmError::rate_limited("HTTP 429 retry-after-ms=2000: slow down").answered()},
      {"401",
       {.status = 401,
        .headers = {{"content-type", "application/json"}},
        .pieces = {R"({"type":"error","error":{"type":"authentication_error"}})"}},
       LlmError::unauthorized(
           R"(HTTP 401: {"type":"error","error":{"type":"authentication_error"}})")
           .answered()},
      {"500 in UTF-16 with a byte-order mark",
       {.status = 500,
        .headers = {{"content-type", "text/plain; charset=iso-8859-1"}},
        .pieces = {utf16_body},
        .framing = Reply::Framing::kLength},
       LlmError::request_failed("HTTP 500: over \xE2\x82\xAC").answered()},
      {"500 with an empty body",
       {.status = 500, .pieces = {}, .framing = Reply::Framing::kLength},
       LlmError::request_failed("HTTP 500: ").answered()},
      {"redirect is an answer, not followed",
       {.status = 307, .headers = {{"location", "/elsewhere"}}, .pieces = {"moved"}},
       LlmError::request_failed("HTTP 307: moved").answered()},
      {"connection closed before the head",
       {.close_before_response = true},
       LlmError::request_failed("connection closed before message completed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    StreamOutcome outcome = run_once(server, c.reply);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0], c.expected) << outcome.errors[0].debug();
    // Errors are listed among the events too, so a count of one means the error was the sole
    // event: no text came before it and no "done" after it.
    EXPECT_EQ(outcome.events.size(), 1u);
  }
}

TEST(AnthropicProvider, EmptyBaseUrlFailsOnceWithoutSending) {
  ProviderConfig config;
  config.base_url = "";
  AnthropicProvider provider(config);
  // Making the stream succeeds even with this configuration; the failure comes out as an event
  // when the stream is drained, the same way as a failure on the network.
  auto stream = provider.stream(question());
  StreamOutcome outcome = drain(*stream);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].kind, LlmErrorKind::kRequestFailed);
  EXPECT_EQ(outcome.events.size(), 1u);
}

// A body that breaks must not look like a finished answer. Text received before the break is still
// delivered, then one stream error ends the stream. This differs from an error event sent by the
// server, after which a "done" with the partial message follows.
TEST(AnthropicProvider, BodyFailuresEndWithAStreamErrorAndNoDone) {
  const std::string start = sse("content_block_start", R"({"type":"content_block_start","index":0,)"
                                                       R"("content_block":{"type":"text"}})");
  const std::string hello =
      sse("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                 R"("delta":{"type":"text_delta","text":"Hello"}})");
  struct Case {
    const char* name;
    Reply reply;
  };
  // The first two cases stop in the middle of a data line, once by a reset and once by a close,
  // and the unfinished line must not be decoded as an event. In the third the bad byte FF ends the
  // stream, so the second hello after it gives no event.
  const Case cases[] = {
      {"reset mid-body", {.pieces = {start, hello, "data: {\"ty"}, .end = Reply::End::kReset}},
      {"cut short", {.pieces = {start, hello, "data: {\"ty"}, .end = Reply::End::kClose}},
      {"invalid UTF-8", {.pieces = {start, hello, "data: {\"type\":\"\xFF\"}\n\n", hello}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    StreamOutcome outcome = run_once(server, c.reply);
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.front(), "text Hello");
    EXPECT_FALSE(outcome.done.has_value());
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].kind, LlmErrorKind::kStreamError) << outcome.errors[0].debug();
    // Exactly the text and the error. In the invalid UTF-8 case a third event would mean that
    // reading went on past the bad byte.
    EXPECT_EQ(outcome.events.size(), 2u);
  }
}

// The event that begins every message; a body without it carried none.
const std::string kMessageStart = sse("message_start", R"({"type":"message_start","message":{}})");

// The marker is recognised with extra spaces around it. What follows it is neither JSON nor valid
// UTF-8 and would cause an error if read, so the absence of an error event shows that the rest was
// left alone.
TEST(AnthropicProvider, DoneMarkerEndsTheBodyUnread) {
  LoopbackServer server;
  const std::string text =
      kMessageStart + sse("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                                 R"("delta":{"type":"text_delta","text":"x"}})");
  StreamOutcome outcome =
      run_once(server, {.pieces = {text, "data:  [DONE] \n\n", "data: {garbage\n\n\xFF\xFE\n\n"}});
  EXPECT_EQ(outcome.events, (std::vector<std::string>{"text x", "done"}));
}

// One bad payload costs only itself: each is reported as a parse error and decoding goes on with
// the next event, up to a normal "done".
TEST(AnthropicProvider, UndecodablePayloadsAreReportedAndSkipped) {
  LoopbackServer server;
  // The id line appears only on the first event, yet both expected errors say "id: 7", because the
  // last id of an event stream stays in force until another replaces it. Index 5000 is refused
  // because it lies more than 4096 past the block count, which is still 0.
  const std::string body =
      kMessageStart + "event: bogus\nid: 7\ndata: {\"type\":\"bogus\"}\n\n" +
      sse("content_block_start",
          R"({"type":"content_block_start","index":5000,"content_block":{"type":"text"}})") +
      sse("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
      sse("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})");
  StreamOutcome outcome = run_once(server, {.pieces = {body}});
  ASSERT_EQ(outcome.errors.size(), 2u);
  // Column 15 is the closing quote of the value: in {"type":"bogus"} the brace is column 1 and the
  // value with its quotes takes columns 9 to 15.
  EXPECT_EQ(outcome.errors[0],
            LlmError::parse_error(
                "Failed to parse SSE payload: unknown variant `bogus`, expected one of "
                "`message_start`, `content_block_start`, `content_block_delta`, "
                "`content_block_stop`, `message_delta`, `message_stop`, `error`, `ping` at line 1 "
                "column 15 \u2014 event: bogus id: 7 raw: {\"type\":\"bogus\"}"));
  EXPECT_EQ(
      outcome.errors[1],
      LlmError::parse_error(
          "Failed to parse SSE payload: invalid value: integer `5000`, expected a block index "
          "at most 4096 past the current block count 0 \u2014 event: content_block_start id: "
          "7 raw: "
          R"({"type":"content_block_start","index":5000,"content_block":{"type":"text"}})"));
  // Two errors, the text "ok" and "done". The message below holds a single block, so the refused
  // start at 5000 left no filler blocks behind.
  EXPECT_EQ(outcome.events.size(), 4u);
  ASSERT_TRUE(outcome.done.has_value());
  EXPECT_TRUE(*outcome.done ==
              (AssistantMessage{{ContentBlock::Text{"ok"}}, std::nullopt, TokenUsage{}}));
}

// Text blocks started as far past the block count as a start may reach,
// `starts` times; what follows comes after them.
std::string gap_stream(int starts, int gap, const std::string& after) {
  // Each start raises the block count by gap + 1, as the skipped indexes count as blocks too. With
  // a gap of 4095 the indexes are 4095, 8191, 12287 and 16383, which gives 16384 blocks after four
  // starts.
  std::string body = kMessageStart;
  int count = 0;
  for (int i = 0; i < starts; ++i) {
    const int index = count + gap;
    body += sse("content_block_start", R"({"type":"content_block_start","index":)" +
                                           std::to_string(index) +
                                           R"(,"content_block":{"type":"text"}})");
    count = index + 1;
  }
  return body + after;
}

// A message reaches its block bound and no further: the stream that starts
// a block past it ends there with a stream error and no message, however
// much follows (the 500 starts of a misbehaving server among them).
TEST(AnthropicProvider, AMessageEndsAtItsBlockBound) {
  // The delta goes to block 0, which gap_stream never starts itself; at the bound it still yields
  // "text x", so skipped places take text. In the failing cases the same events come after the
  // refused start and must leave no trace.
  const std::string more =
      sse("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})") +
      sse("message_stop", R"({"type":"message_stop"})");
  // Index 16384 lies directly at the block count, so the limit on how far a start may jump allows
  // it; only the limit on the whole message refuses it.
  const std::string past =
      "Stream error: content_block_start at index 16384: a reply holds at most 16384 content "
      "blocks";
  // With a gap of 4096 the starts fall at 4096, 8193, 12290 and 16387. The fourth is the first one
  // past the bound, so the error names 16387 and the other 496 starts are not reported.
  const std::string gap_past =
      "Stream error: content_block_start at index 16387: a reply holds at most 16384 content "
      "blocks";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
    std::size_t blocks;  // of the final message, when there is one
  };
  const Case cases[] = {
      {"at the bound", gap_stream(4, 4095, more), {"text x", "done"}, kMaxReplyBlocks},
      {"one past the bound",
       gap_stream(4, 4095,
                  sse("content_block_start", R"({"type":"content_block_start",)"
                                             R"("index":16384,"content_block":)"
                                             R"({"type":"text"}})") +
                      more),
       {"error " + past},
       0},
      {"500 starts, each 4096 past the count",
       gap_stream(500, 4096, more),
       {"error " + gap_past},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    StreamOutcome outcome = run_once(server, {.pieces = {c.body}});
    EXPECT_EQ(outcome.events, c.events);
    // A block count of 0 in a case stands for "no final message", so it selects both this check
    // and the error check below.
    EXPECT_EQ(outcome.done.has_value(), c.blocks != 0);
    if (outcome.done) {
      EXPECT_EQ(outcome.done->content.size(), c.blocks);
    }
    if (c.blocks == 0) {
      ASSERT_EQ(outcome.errors.size(), 1u);
      EXPECT_EQ(outcome.errors[0].kind, LlmErrorKind::kStreamError);
    }
  }
}

TEST(AnthropicProvider, CancellationEndsEveryWaitPromptly) {
  const std::string text =
      sse("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                 R"("delta":{"type":"text_delta","text":"x"}})");
  // One case for each place a call can be waiting: for the response head, for the first body byte,
  // between events, and for the rest of an error body. In the last, 4000 bytes are declared but
  // only 15 sent, so the error text is never complete and no error event is expected. The final
  // list in each case holds the events that arrive before the stall.
  const std::vector<StalledReply> cases = {
      {"no head yet", {.pieces = {}, .end = Reply::End::kStall, .raw = true}, {}},
      {"head, then silence", {.pieces = {}, .end = Reply::End::kStall}, {}},
      {"a long reply", {.pieces = {text, text}, .end = Reply::End::kStall}, {"text x", "text x"}},
      {"error head, then a stalled body",
       {.status = 529,
        .pieces = {"{\"type\":\"error\""},
        .framing = Reply::Framing::kLength,
        .declared_length = 4000,
        .end = Reply::End::kStall},
       {}},
  };
  expect_cancellation_ends_promptly(
      cases,
      [](const LoopbackServer& server) {
        return std::make_unique<AnthropicProvider>(config_for(server));
      },
      [](std::stop_token stop) { return question(stop); });
}

TEST(AnthropicProvider, StreamSendsNothingUntilPulledAndOutlivesItsProvider) {
  LoopbackServer server;
  server.push({.pieces = {kTextStream}});
  auto provider = std::make_unique<AnthropicProvider>(config_for(server));
  EXPECT_EQ(provider->provider_type(), ProviderType::kAnthropic);
  auto stream = provider->stream(question());
  // The stream is used after this point, so it must own or share everything it needs from the
  // provider, such as the configuration.
  provider.reset();
  // Gives a request that was sent too early time to reach the server before the check that none
  // has.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.requests().empty());
  StreamOutcome outcome = drain(*stream);
  EXPECT_EQ(outcome.events.back(), "done");
}

TEST(AnthropicProvider, CompleteOverHttpReturnsTheFinalMessage) {
  LoopbackServer server;
  server.push({.pieces = {kTextStream}});
  // Replies are used in the order they were queued: the first call to complete() gets the text
  // stream, the second gets this refusal.
  server.push({.status = 401, .pieces = {"no"}});
  auto provider = create_provider(config_for(server));
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->provider_type(), ProviderType::kAnthropic);
  auto message = provider->complete(question());
  ASSERT_TRUE(message) << message.error().debug();
  EXPECT_EQ(message->content, std::vector<ContentBlock>{ContentBlock::Text{"Hello!"}});
  // The refusal comes back as the error value of the result, with the same content that a drained
  // stream would report for that status.
  auto refused = provider->complete(question());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LlmError::unauthorized("HTTP 401: no").answered());
}

// A history with every block kind, as the server receives it.
TEST(AnthropicProvider, SendsTheWireFormOfEveryBlockKind) {
  using UB = UserContentBlock;
  using CB = ContentBlock;
  LoopbackServer server;
  server.push({.pieces = {kTextStream}});
  ProviderConfig config = config_for(server, "");
  // Given in mixed case and looked up in lower case at the end of the test, as HTTP header names
  // do not depend on case.
  config.extra_headers = std::map<std::string, std::string>{{"Anthropic-Beta", "b"}};
  AnthropicProvider provider(config);

  StreamOptions options = question();
  options.system_prompt = "Be brief.";
  options.tools = std::vector<ToolSchema>{{"read", "Reads a file", {{"type", "object"}}}};
  options.thinking_budget = 1024;
  // Some entries must not reach the server. Empty texts are dropped, also inside a tool result,
  // and so is thinking without a signature; the assistant message holding nothing else disappears
  // entirely. The tessaron-image references, the "ts" of the tool call, stop reasons and token
  // counts stay local.
  options.messages = {
      Message::User{UserContent::Blocks{
          UB::Text{"look"}, UB::Text{""},
          UB::Image{ImageSource{"base64", ImageMediaType::kPng, "AAA", "tessaron-image://1"}}}},
      AssistantMessage{
          {CB::Thinking{"plan", "s1"}, CB::Thinking{"unsigned"}, CB::RedactedThinking{"r"},
           CB::Text{""}, CB::Text{"ok"}, CB::ToolUse{"t1", "read", {{"path", "a"}}, "ts"},
           CB::ToolUse{"t2", "list", json::object()},
           CB::Image{ImageSource{"base64", ImageMediaType::kGif, "CCC"}}},
          StopReason::kToolUse,
          TokenUsage{1, 2, 3, 4}},
      Message::User{UserContent::Blocks{
          UB::ToolResult{"t2",
                         ToolResultContent::Blocks{
                             ToolResultBlock::Text{"listing"}, ToolResultBlock::Text{""},
                             ToolResultBlock::Image{ImageSource{"base64", ImageMediaType::kJpeg,
                                                                "BBB", "tessaron-image://2"}}},
                         true},
          UB::Text{"continue"}}},
      AssistantMessage{{CB::Thinking{"reasoning from elsewhere"}}, StopReason::kEndTurn},
      AssistantMessage{{CB::ToolUse{"t3", "run", json::object()}}},
  };
  auto stream = provider.stream(std::move(options));
  EXPECT_EQ(drain(*stream).events.back(), "done");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Each tool call needs a result, so a missing one is filled in with this error. The result for
  // t1 is placed after the real one for t2 and before the text "continue"; t3 ends the history, so
  // a new user message is added to hold its result. The fragment stops before tool_use_id because
  // keys are sorted, which lets both places share it.
  const std::string unanswered =
      R"("content":"Tool execution did not complete before the conversation ended.","is_error":true)";
  EXPECT_EQ(
      requests[0].body,
      R"({"max_tokens":8192,"messages":[)"
      R"({"content":[{"text":"look","type":"text"},)"
      R"({"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}],)"
      R"("role":"user"},)"
      R"({"content":[{"signature":"s1","thinking":"plan","type":"thinking"},)"
      R"({"data":"r","type":"redacted_thinking"},{"text":"ok","type":"text"},)"
      R"({"id":"t1","input":{"path":"a"},"name":"read","type":"tool_use"},)"
      R"({"id":"t2","input":{},"name":"list","type":"tool_use"},)"
      R"({"source":{"data":"CCC","media_type":"image/gif","type":"base64"},"type":"image"}],)"
      R"("role":"assistant"},)"
      R"({"content":[{"content":[{"text":"listing","type":"text"},)"
      R"({"source":{"data":"BBB","media_type":"image/jpeg","type":"base64"},"type":"image"}],)"
      R"("is_error":true,"tool_use_id":"t2","type":"tool_result"},)"
      R"({)" +
          unanswered +
          R"(,"tool_use_id":"t1","type":"tool_result"},)"
          R"({"text":"continue","type":"text"}],"role":"user"},)"
          R"({"content":[{"id":"t3","input":{},"name":"run","type":"tool_use"}],"role":"assistant"},)"
          R"({"content":[{)" +
          unanswered +
          R"(,"tool_use_id":"t3","type":"tool_result"}],)"
          R"("role":"user"}],)"
          R"("model":"model-x","stream":true,"system":"Be brief.",)"
          R"("thinking":{"budget_tokens":1024,"type":"enabled"},)"
          R"("tools":[{"description":"Reads a file","input_schema":{"type":"object"},"name":"read"}]})");
  EXPECT_EQ(requests[0].header_values("x-api-key"), std::vector<std::string>{""});
  EXPECT_EQ(requests[0].header_values("anthropic-beta"), std::vector<std::string>{"b"});
}

}  // namespace anthropic_provider_test
}  // namespace tessaron::ai
