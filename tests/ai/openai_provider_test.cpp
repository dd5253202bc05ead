/*
 * Plays scripted replies from a loopback HTTP server through OpenAIProvider and checks the events,
 * the final message, the errors and the request that reached the server. Small builders turn JSON
 * into SSE text, the stream constants join that text into whole response bodies, and the fixture
 * table pairs those bodies with the outcome they must give. Most tests go through run_once, which
 * queues a reply, opens a stream and drains it into a StreamOutcome. The reply has to be queued
 * before draining, because the request goes out when the stream is first pulled and not when it is
 * created.
 */
#include "ai/openai_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ai/stream_drain.h"
#include "support/loopback_server.h"

namespace tessaron::ai {
namespace openai_provider_test {

using nlohmann::json;
using test::LoopbackServer;
using test::Reply;
using CB = ContentBlock;
using namespace std::chrono_literals;

// Without a second argument finish_reason is present as JSON null, as in a chunk that does not end
// the answer. The doubled braces after "choices" matter: the outer pair makes a one-element array
// and the inner pair the choice object.
std::string chunk(const json& choices_delta, const json& finish = nullptr) {
  return sse_data(json{{"id", "chatcmpl-123"},
                       {"object", "chat.completion.chunk"},
                       {"created", 1694268190},
                       {"model", "gpt-x"},
                       {"system_fingerprint", "fp_44709d6fcb"},
                       {"choices",
                        {{{"index", 0},
                          {"delta", choices_delta},
                          {"logprobs", nullptr},
                          {"finish_reason", finish}}}}}
                      .dump());
}

// The total is derived, so usage_chunk(9, 12) carries total_tokens 21, while the tests expect
// TokenUsage{9, 12} from it.
std::string usage_chunk(int prompt, int completion) {
  return sse_data(json{{"id", "chatcmpl-123"},
                       {"object", "chat.completion.chunk"},
                       {"choices", json::array()},
                       {"usage",
                        {{"prompt_tokens", prompt},
                         {"completion_tokens", completion},
                         {"total_tokens", prompt + completion},
                         {"prompt_tokens_details", {{"cached_tokens", 0}}}}}}
                      .dump());
}

// Must stay above the stream constants that append it: namespace-scope strings in one file are
// initialised in order of definition, so a later kDone would still be unconstructed when
// kTextStream is built.
const std::string kDone = "data: [DONE]\n\n";

// The API reference's streamed answer: a role chunk, content pieces, a finish
// chunk, the usage chunk with empty choices, then [DONE].
const std::string kTextStream = chunk({{"role", "assistant"}, {"content", ""}}) +
                                chunk({{"content", "Hello"}}) + chunk({{"content", "!"}}) +
                                chunk(json::object(), "stop") + usage_chunk(9, 12) + kDone;

// Wraps one tool call piece as a delta. The index is what ties a piece to its call, since later
// pieces carry neither id nor name, so it is written into a copy of rest on each use.
json call_delta(int index, const json& rest) {
  json call = rest;
  call["index"] = index;
  return {{"tool_calls", {call}}};
}

// Two parallel calls, their arguments split across chunks by index.
const std::string kToolStream =
    chunk({{"role", "assistant"}, {"content", nullptr}}) +
    chunk(call_delta(0, {{"id", "call_DdmO9pD3xa9XTPNJ32zg2hcA"},
                         {"type", "function"},
                         {"function", {{"name", "get_weather"}, {"arguments", ""}}}})) +
    chunk(call_delta(0, {{"function", {{"arguments", "{\"location\""}}}})) +
    chunk(call_delta(1, {{"id", "call_2"},
                         {"type", "function"},
                         {"function", {{"name", "get_time"}, {"arguments", "{}"}}}})) +
    chunk(call_delta(0, {{"function", {{"arguments", ": \"Paris\"}"}}}})) +
    chunk(json::object(), "tool_calls") + usage_chunk(80, 30) + kDone;

// Reasoning pieces in "reasoning" (and the older "reasoning_content"), then
// the answer.
const std::string kReasoningStream = chunk({{"role", "assistant"}, {"reasoning", "Let me "}}) +
                                     chunk({{"reasoning_content", "count."}}) +
                                     chunk({{"content", "Two."}}) + chunk(json::object(), "stop") +
                                     kDone;

// Servers that send the whole reasoning so far on a message object.
std::string snapshot_chunk(const char* reasoning) {
  // There is no "delta" here, and no finish_reason: the reasoning sits under "message" and repeats
  // what came before, so the reader has to work out the new part itself.
  return sse_data(
      json{{"choices", {{{"index", 0}, {"message", {{"reasoning_content", reasoning}}}}}}}.dump());
}
// "Hm" followed by "Hmm, yes" must yield just the new tail "m, yes", and the repeated third
// snapshot must yield no event. No finish chunk is sent, which is why the fixture expects an empty
// stop reason.
const std::string kSnapshotStream = snapshot_chunk("Hm") + snapshot_chunk("Hmm, yes") +
                                    snapshot_chunk("Hmm, yes") + chunk({{"content", "Yes."}}) +
                                    kDone;

// One recorded stream and what it must produce. The body is a pointer to a namespace-scope string,
// so copies of a Fixture stay cheap and valid for the whole run.
struct Fixture {
  const char* name;
  const std::string* body;
  std::vector<std::string> events;
  AssistantMessage message;
};

// The position in this list is the first test parameter, so a new entry also needs a larger Range
// in the suite below. Empty content in the role chunk still gives the event "text ", whereas null
// content gives none. Tool arguments are reported piece by piece but parsed as one text:
// {"location" plus : "Paris"} becomes the object in the message. Streams without a usage chunk
// expect a default TokenUsage.
std::vector<Fixture> fixtures() {
  return {
      {"text",
       &kTextStream,
       {"text ", "text Hello", "text !", "done"},
       AssistantMessage{{CB::Text{"Hello!"}}, StopReason::kEndTurn, TokenUsage{9, 12}}},
      {"tool_calls",
       &kToolStream,
       {"call call_DdmO9pD3xa9XTPNJ32zg2hcA", "use call_DdmO9pD3xa9XTPNJ32zg2hcA get_weather",
        "input call_DdmO9pD3xa9XTPNJ32zg2hcA ", "input call_DdmO9pD3xa9XTPNJ32zg2hcA {\"location\"",
        "call call_2", "use call_2 get_time", "input call_2 {}",
        "input call_DdmO9pD3xa9XTPNJ32zg2hcA : \"Paris\"}", "done"},
       AssistantMessage{
           {CB::ToolUse{"call_DdmO9pD3xa9XTPNJ32zg2hcA", "get_weather", {{"location", "Paris"}}},
            CB::ToolUse{"call_2", "get_time", json::object()}},
           StopReason::kToolUse,
           TokenUsage{80, 30}}},
      {"reasoning",
       &kReasoningStream,
       {"thinking Let me ", "thinking count.", "text Two.", "done"},
       AssistantMessage{
           {CB::Thinking{"Let me count."}, CB::Text{"Two."}}, StopReason::kEndTurn, TokenUsage{}}},
      {"reasoning_snapshots",
       &kSnapshotStream,
       {"thinking Hm", "thinking m, yes", "text Yes.", "done"},
       AssistantMessage{{CB::Thinking{"Hmm, yes"}, CB::Text{"Yes."}}, std::nullopt, TokenUsage{}}},
  };
}

ProviderConfig config_for(const LoopbackServer& server,
                          ProviderType type = ProviderType::kOpenAICompatible) {
  // The base URL ends in "/v1/" and the model is "ignored" on purpose: requests must still go to
  // /v1/chat/completions, with neither part doubled, and must name the model from the
  // StreamOptions.
  ProviderConfig config;
  config.api_key = "sk-test";
  config.base_url = server.url("/v1/");
  config.model = "ignored";
  config.provider_type = type;
  return config;
}

// The user text and model here are part of the exact request body compared in
// ReplayWholeAndInPieces, so a change has to be made in both places.
StreamOptions question(std::optional<std::stop_token> stop = std::nullopt) {
  StreamOptions options;
  options.model = "gpt-x";
  options.messages = {Message::User{"What is the weather?"}};
  options.cancel_token = std::move(stop);
  return options;
}

StreamOutcome run_once(LoopbackServer& server, Reply reply, StreamOptions options = question()) {
  server.push(std::move(reply));
  OpenAIProvider provider(config_for(server));
  auto stream = provider.stream(std::move(options));
  return drain(*stream);
}

// The parameters are the index into fixtures() and the piece size in bytes, where 0 stands for the
// whole body in one piece.
class OpenAIFixtures : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(OpenAIFixtures, ReplayWholeAndInPieces) {
  const auto [which, piece] = GetParam();
  const Fixture fixture = fixtures()[which];
  LoopbackServer server;
  // One-byte pieces put a cut inside every line, JSON string and blank-line separator; seven-byte
  // pieces move the cut around. The events must be the same as for the whole body, so a payload
  // may be handled only once it is complete.
  StreamOutcome outcome = run_once(server, {.pieces = split_every(*fixture.body, piece)});
  EXPECT_EQ(outcome.events, fixture.events);
  ASSERT_TRUE(outcome.done.has_value());
  // Compared with == inside EXPECT_TRUE so that a failure prints the message as JSON.
  EXPECT_TRUE(*outcome.done == fixture.message) << to_json(*outcome.done).dump();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header_values("authorization"), std::vector<std::string>{"Bearer sk-test"});
  EXPECT_EQ(requests[0].header_values("content-type"),
            std::vector<std::string>{"application/json"});
  // Comparing the raw text also fixes the key order and shows that unset options, such as
  // temperature and tools, are left out. The 8192 is what is sent when max_tokens is not set.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":8192,"messages":[{"content":"What is the weather?","role":"user"}],)"
            R"("model":"gpt-x","stream":true,"stream_options":{"include_usage":true}})");
}

// Four fixtures times three piece sizes give 12 tests. The generator has to return unique names of
// letters, digits and underscores, for example text_7_byte_pieces.
INSTANTIATE_TEST_SUITE_P(Streams, OpenAIFixtures,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 4),
                                            ::testing::Values(0, 1, 7)),
                         [](const auto& info) {
                           const std::size_t piece = std::get<1>(info.param);
                           return std::string(fixtures()[std::get<0>(info.param)].name) + "_" +
                                  (piece == 0 ? std::string("whole")
                                              : std::to_string(piece) + "_byte_pieces");
                         });

TEST(OpenAIProvider, ErrorStatusesEndTheStream) {
  struct Case {
    const char* name;
    Reply reply;
    LlmError expected;
  };
  // The first three cases received an HTTP response, so their errors are marked with answered();
  // the closed connection never got one and is not. The retry-after-ms header has to show up in
  // the 429 text, ahead of the body.
  const Case cases[] = {
      {"401",
       {.status = 401, .pieces = {R"({"error":{"message":"Incorrect API key provided"}})"}},
       LlmError::unauthorized(R"(HTTP 401: {"error":{"message":"Incorrect API key provided"}})")
           .answered()},
      {"429 with retry-after-ms",
       {.status = 429, .headers = {{"retry-after-ms", "1500"}}, .pieces = {"slow down"}},
       LlmError::rate_limited("HTTP 429 retry-after-ms=1500: slow down").answered()},
      {"redirect is an answer, not followed",
       {.status = 302, .headers = {{"location", "/elsewhere"}}, .pieces = {"moved"}},
       LlmError::request_failed("HTTP 302: moved").answered()},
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
    // The error itself counts as an event, so a size of one means that no text and no done came
    // with it.
    EXPECT_EQ(outcome.events.size(), 1u);
    // A single request shows that the provider neither retried nor followed the redirect.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// With no base_url these two types have no host to connect to. Creating the provider and the
// stream must still work, and the failure arrives as an ordinary stream error when the stream is
// drained.
TEST(OpenAIProvider, TypesWithoutDefaultEndpointFailWhenSent) {
  for (ProviderType type : {ProviderType::kOpenAICompatible, ProviderType::kOstgrove}) {
    ProviderConfig config;
    config.provider_type = type;
    auto provider = create_provider(config);
    ASSERT_NE(provider, nullptr);
    auto stream = provider->stream(question());
    StreamOutcome outcome = drain(*stream);
    ASSERT_EQ(outcome.errors.size(), 1u) << provider_type_name(type);
    EXPECT_EQ(outcome.errors[0].kind, LlmErrorKind::kRequestFailed) << outcome.errors[0].debug();
    EXPECT_EQ(outcome.events.size(), 1u);
  }
}

TEST(OpenAIProvider, BodyFailuresEndWithAStreamErrorAndNoDone) {
  const std::string hello = chunk({{"content", "Hello"}});
  json too_many = json::array();
  // The indexes run from 0 to kMaxReplyBlocks - 1, so the calls alone number exactly
  // kMaxReplyBlocks, and the text block opened by hello comes on top of them.
  for (std::size_t i = 0; i < kMaxReplyBlocks; ++i) too_many.push_back({{"index", i}});
  // Two replies break off in the middle of a payload, and the third holds the byte 0xFF, which
  // cannot occur in UTF-8. The last two continue with a good chunk after the bad one: its text
  // must not appear, because the stream has already ended.
  const Reply replies[] = {
      {.pieces = {hello, "data: {\"cho"}, .end = Reply::End::kReset},
      {.pieces = {hello, "data: {\"cho"}, .end = Reply::End::kClose},
      {.pieces = {hello, "data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n\n", hello}},
      // More tool calls than a reply may hold.
      {.pieces = {hello, chunk({{"tool_calls", too_many}}), hello}},
  };
  for (const Reply& reply : replies) {
    LoopbackServer server;
    StreamOutcome outcome = run_once(server, reply);
    // The two events are the text received before the failure and the error.
    ASSERT_EQ(outcome.events.size(), 2u);
    EXPECT_EQ(outcome.events[0], "text Hello");
    EXPECT_FALSE(outcome.done.has_value());
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].kind, LlmErrorKind::kStreamError) << outcome.errors[0].debug();
  }
}

TEST(OpenAIProvider, BadChunksAreReportedAndSkipped) {
  LoopbackServer server;
  // The second payload is valid JSON but its tool call has no index, so the chunk is dropped as a
  // whole, including the text "lost". The error object without choices passes silently, and the
  // garbage after [DONE] is never parsed.
  const std::string body =
      chunk({{"content", "a"}}) +
      "event: delta\nid: 4\ndata: {\"choices\":[{\"delta\":{\"content\":\"lost\",\"tool_calls\":"
      "[{\"id\":\"x\"}]}}]}\n\n" +
      sse_data(R"({"error":{"message":"ignored"}})") + chunk({{"content", "b"}}) +
      "data: [DONE]\n\n" + "data: {garbage\n\n";
  StreamOutcome outcome = run_once(server, {.pieces = {body}});
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0],
            LlmError::parse_error(
                "Failed to parse SSE payload: missing field `index` at line 1 column 63 \u2014 "
                "event: delta id: 4 raw: {\"choices\":[{\"delta\":{\"content\":\"lost\","
                "\"tool_calls\":[{\"id\":\"x\"}]}}]}"))
      << outcome.errors[0].debug();
  EXPECT_EQ(outcome.events,
            (std::vector<std::string>{"text a", "error " + outcome.errors[0].display(), "text b",
                                      "done"}));
  ASSERT_TRUE(outcome.done.has_value());
  // The reported error does not split the text: "a" and "b" still land in one block.
  EXPECT_EQ(outcome.done->content, std::vector<ContentBlock>{CB::Text{"ab"}});
}

TEST(OpenAIProvider, ServerClosingWithoutDoneMarkerStillGivesDone) {
  LoopbackServer server;
  StreamOutcome outcome = run_once(server, {.pieces = {chunk({{"content", "x"}})}});
  EXPECT_EQ(outcome.events, (std::vector<std::string>{"text x", "done"}));
}

TEST(OpenAIProvider, CancellationEndsEveryWaitPromptly) {
  const std::string text = chunk({{"content", "x"}});
  // One case for each place where the reader can be waiting: for the response head, for the next
  // payload, and for the rest of an error body. In the last, 8 bytes arrive of a declared 4000, so
  // the read cannot finish by itself. The final member lists the events expected before the
  // cancellation.
  const std::vector<StalledReply> cases = {
      {"no head yet", {.pieces = {}, .end = Reply::End::kStall, .raw = true}, {}},
      {"between payloads", {.pieces = {text}, .end = Reply::End::kStall}, {"text x"}},
      {"error head, then a stalled body",
       {.status = 500,
        .pieces = {"{\"error\""},
        .framing = Reply::Framing::kLength,
        .declared_length = 4000,
        .end = Reply::End::kStall},
       {}},
  };
  expect_cancellation_ends_promptly(
      cases,
      [](const LoopbackServer& server) {
        return std::make_unique<OpenAIProvider>(config_for(server));
      },
      [](std::stop_token stop) { return question(stop); });
}

TEST(OpenAIProvider, FactoryTypesAndLifetime) {
  LoopbackServer server;
  for (ProviderType type : {ProviderType::kOpenAI, ProviderType::kOpenRouter,
                            ProviderType::kOpenAICompatible, ProviderType::kOstgrove}) {
    // One reply is queued per pass because the four providers share this server, which is also why
    // four requests are counted at the end.
    server.push({.pieces = {kTextStream}});
    auto provider = create_provider(config_for(server, type));
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->provider_type(), type);
    auto stream = provider->stream(question());
    provider.reset();  // the stream does not depend on its provider
    auto message = [&] {
      StreamOutcome outcome = drain(*stream);
      return outcome.done;
    }();
    ASSERT_TRUE(message.has_value()) << provider_type_name(type);
    EXPECT_EQ(message->content, std::vector<ContentBlock>{CB::Text{"Hello!"}});
  }
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(OpenAIProvider, SendsNothingUntilPulledAndCompletes) {
  LoopbackServer server;
  server.push({.pieces = {kTextStream}});
  OpenAIProvider provider(config_for(server));
  auto stream = provider.stream(question());
  // Gives a request sent too early time to reach the server, so that the check below can catch it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.requests().empty());
  stream.reset();

  // The reply queued first was not used, as no request was made. Both are identical, so it does
  // not matter which one complete() receives.
  server.push({.pieces = {kTextStream}});
  auto message = provider.complete(question());
  ASSERT_TRUE(message) << message.error().debug();
  // The usage chunk follows the finish chunk, so these numbers prove that complete() keeps reading
  // after the finish reason.
  EXPECT_EQ(message->usage, (TokenUsage{9, 12}));
}

}  // namespace openai_provider_test
}  // namespace tessaron::ai
