/*
 * Runs the provider end to end against a loopback HTTP server that plays scripted replies, and
 * checks the events, the final message, the errors and the request that went out. The helpers at
 * the top build reply bodies as SSE text; run_once queues one, opens a stream and drains it into a
 * StreamOutcome, whose events are plain strings that the tests compare. A reply is queued before
 * the stream that will receive it is opened.
 */
#include "ai/google_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ai/stream_drain.h"
#include "support/loopback_server.h"

namespace tessaron::ai {
namespace google_provider_test {

using nlohmann::json;
using test::LoopbackServer;
using test::Reply;
using CB = ContentBlock;
using namespace std::chrono_literals;

// Holds nothing but letters, digits, '-', '_' and '.', characters that percent-encoding leaves as
// they are. The expected request target can therefore append it raw, and one search finds both its
// plain and its encoded form.
constexpr const char* kKey = "AIzaSyD-secret_key.0123456789";

// Builds one SSE payload with a single candidate. Members of extra land in one of two places:
// finishReason goes into the candidate, and the rest, such as usageMetadata, at the top level
// beside the candidates.
std::string chunk(const json& parts, const json& extra = json::object()) {
  json candidate = {{"content", {{"parts", parts}, {"role", "model"}}}, {"index", 0}};
  json out = {{"candidates", {candidate}},
              {"modelVersion", "gemini-2.5-flash"},
              {"responseId", "mAitaLmkHPPlz7IPvtfUqQ4"}};
  for (auto& [k, v] : extra.items()) {
    if (k == "finishReason") {
      out["candidates"][0][k] = v;
    } else {
      out[k] = v;
    }
  }
  return sse_data(out.dump());
}

json usage(int prompt, int candidates) {
  return {{"promptTokenCount", prompt},
          {"candidatesTokenCount", candidates},
          {"totalTokenCount", prompt + candidates},
          {"promptTokensDetails", {{{"modality", "TEXT"}, {"tokenCount", prompt}}}}};
}

// The reference's streamed text answer: text pieces, the last with the finish
// reason and the counts.
const std::string kTextStream = chunk({{{"text", "The"}}}, {{"usageMetadata", usage(10, 1)}}) +
                                chunk({{{"text", " sky is blue."}}},
                                      {{"finishReason", "STOP"}, {"usageMetadata", usage(10, 5)}});

// A function call without a signature, then one with a signature (current
// models with thinking), after some text.
const std::string kCallStream =
    chunk({{{"text", "Checking."}},
           {{"functionCall", {{"name", "get_weather"}, {"args", {{"location", "Paris"}}}}}}}) +
    chunk({{{"functionCall", {{"name", "get_time"}, {"args", {{"tz", "CET"}}}}},
            {"thoughtSignature", "CiQBVKhc7nAxzT0iJvkzRXUmZxE="}}},
          {{"finishReason", "STOP"}, {"usageMetadata", usage(40, 12)}});

// The answer was cut at the token limit.
const std::string kMaxTokensStream =
    chunk({{{"text", "Once upon"}}}) +
    chunk({{{"text", " a"}}}, {{"finishReason", "MAX_TOKENS"}, {"usageMetadata", usage(3, 8)}});

struct Fixture {
  const char* name;
  // Points at a string of static lifetime, so a copied Fixture stays valid after the vector it
  // came from is gone.
  const std::string* body;
  std::vector<std::string> events;
  AssistantMessage message;
};

// The usage of the last chunk wins and is not summed: the text stream reports 10 and 1, then 10
// and 5, and the message holds 10 and 5. A functionCall part yields three events (call, use,
// input) and leaves the stop reason at kEndTurn, because the stream says STOP. The suite below
// addresses the entries by index 0 to 2.
std::vector<Fixture> fixtures() {
  return {
      {"text",
       &kTextStream,
       {"text The", "text  sky is blue.", "done"},
       AssistantMessage{{CB::Text{"The sky is blue."}}, StopReason::kEndTurn, TokenUsage{10, 5}}},
      {"function_calls",
       &kCallStream,
       {"text Checking.", "call gemini_call_1", "use gemini_call_1 get_weather",
        "input gemini_call_1 {\"location\":\"Paris\"}", "call gemini_call_2",
        "use gemini_call_2 get_time", "input gemini_call_2 {\"tz\":\"CET\"}", "done"},
       AssistantMessage{
           {CB::Text{"Checking."},
            CB::ToolUse{"gemini_call_1", "get_weather", {{"location", "Paris"}}},
            CB::ToolUse{
                "gemini_call_2", "get_time", {{"tz", "CET"}}, "CiQBVKhc7nAxzT0iJvkzRXUmZxE="}},
           StopReason::kEndTurn,
           TokenUsage{40, 12}}},
      {"max_tokens",
       &kMaxTokensStream,
       {"text Once upon", "text  a", "done"},
       AssistantMessage{{CB::Text{"Once upon a"}}, StopReason::kMaxTokens, TokenUsage{3, 8}}},
  };
}

ProviderConfig config_for(const LoopbackServer& server) {
  ProviderConfig config;
  config.api_key = kKey;
  // The provider must trim the extra slashes: the replay test expects a target that starts with a
  // single one.
  config.base_url = server.url("//");
  config.model = "ignored";
  config.provider_type = ProviderType::kOpenAI;  // GoogleProvider ignores it
  // Set so that the replay test can see that it does not reach the request.
  config.extra_headers = std::map<std::string, std::string>{{"x-extra", "1"}};
  return config;
}

StreamOptions question(std::optional<std::stop_token> stop = std::nullopt) {
  StreamOptions options;
  options.model = "gemini-2.5-flash";
  options.messages = {Message::User{"Why is the sky blue?"}};
  options.cancel_token = std::move(stop);
  return options;
}

// Queues the reply first, then streams and drains to the end before returning. The stream is
// declared after the provider and so is destroyed before it.
StreamOutcome run_once(LoopbackServer& server, Reply reply, StreamOptions options = question()) {
  server.push(std::move(reply));
  GoogleProvider provider(config_for(server));
  auto stream = provider.stream(std::move(options));
  return drain(*stream);
}

class GeminiFixtures : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

// Pieces of one or seven bytes break the body inside JSON strings and between the newlines that
// end a payload, yet the events must equal those of the uncut body. For this to hold, partial
// lines have to be carried from one read to the next.
TEST_P(GeminiFixtures, ReplayWholeAndInPieces) {
  const auto [which, piece] = GetParam();
  // Copied, because the vector that fixtures() returns is a temporary and a reference into it
  // would dangle.
  const Fixture fixture = fixtures()[which];
  LoopbackServer server;
  StreamOutcome outcome = run_once(server, {.pieces = split_every(*fixture.body, piece)});
  EXPECT_EQ(outcome.events, fixture.events);
  ASSERT_TRUE(outcome.done.has_value());
  EXPECT_TRUE(*outcome.done == fixture.message) << to_json(*outcome.done).dump();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(
      requests[0].target,
      std::string("/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=") + kKey);
  EXPECT_EQ(requests[0].header_values("content-type"),
            std::vector<std::string>{"application/json"});
  EXPECT_TRUE(requests[0].header_values("x-extra").empty());
  EXPECT_TRUE(requests[0].header_values("authorization").empty());
  EXPECT_TRUE(requests[0].header_values("x-goog-api-key").empty());
  EXPECT_EQ(requests[0].body,
            R"({"contents":[{"parts":[{"text":"Why is the sky blue?"}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":8192}})");
}

// Three fixtures by three sizes give nine tests; size 0 means the whole body at once. The range
// end must follow the number of entries in fixtures(): a new entry is not run until it is raised,
// and a larger end would index past the vector.
INSTANTIATE_TEST_SUITE_P(Streams, GeminiFixtures,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 3),
                                            ::testing::Values(0, 1, 7)),
                         [](const auto& info) {
                           const std::size_t piece = std::get<1>(info.param);
                           return std::string(fixtures()[std::get<0>(info.param)].name) + "_" +
                                  (piece == 0 ? std::string("whole")
                                              : std::to_string(piece) + "_byte_pieces");
                         });

// Plays the same two-call stream twice through one provider. The second reply starts again at
// gemini_call_1, so ids are unique within a reply but not within a conversation, and code that
// matches results to calls must allow for repeats.
TEST(GoogleProvider, CallIdsRestartInEveryStreamAndSignaturesGoBack) {
  LoopbackServer server;
  server.push({.pieces = {kCallStream}});
  server.push({.pieces = {kCallStream}});
  ProviderConfig config = config_for(server);
  config.provider_type = ProviderType::kGoogle;
  auto provider = create_provider(config);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->provider_type(), ProviderType::kGoogle);

  StreamOptions options = question();
  auto first = provider->complete(options);
  ASSERT_TRUE(first) << first.error().debug();
  options.messages.push_back(*first);
  options.messages.push_back(
      Message::User{UserContent::Blocks{UserContentBlock::ToolResult{"gemini_call_1", "18 C"},
                                        UserContentBlock::ToolResult{"gemini_call_2", "10:00"}}});
  auto second = provider->complete(options);
  ASSERT_TRUE(second) << second.error().debug();
  ASSERT_EQ(second->content.size(), 3u);
  EXPECT_EQ(std::get<CB::ToolUse>(second->content[1].value).id, "gemini_call_1");

  const json body = json::parse(server.requests().at(1).body);
  EXPECT_EQ(
      body.at("contents").at(1),
      (json{{"parts",
             {{{"text", "Checking."}},
              {{"functionCall", {{"args", {{"location", "Paris"}}}, {"name", "get_weather"}}}},
              {{"functionCall", {{"args", {{"tz", "CET"}}}, {"name", "get_time"}}},
               {"thoughtSignature", "CiQBVKhc7nAxzT0iJvkzRXUmZxE="}}}},
            {"role", "model"}}));
  // The response bears the function's name, not the id: gemini_call_2 was get_time, so its result
  // goes out under get_time.
  EXPECT_EQ(
      body.at("contents").at(2).at("parts").at(1),
      (json{{"functionResponse", {{"name", "get_time"}, {"response", {{"content", "10:00"}}}}}}));
}

TEST(GoogleProvider, ErrorsNeverCarryTheKey) {
  // Holds the key twice, once as the value of key= and once bare, so that replacing query values
  // alone would leave the second one in.
  const std::string echo =
      std::string("{\"error\":{\"code\":400,\"message\":\"API key not valid. ") +
      "Please pass a valid API key. url=/v1beta/models/m?alt=sse&key=" + kKey + " key " + kKey +
      "\"}}";
  struct Case {
    const char* name;
    Reply reply;
    LlmErrorKind kind;
    const char* contains;  // a phrase that must survive
  };
  // Besides hiding the key, the errors must keep what a caller acts on: a retry-after of 3 seconds
  // shows up as retry-after-ms=3000.
  const Case cases[] = {
      {"400 body echoing the address and the key",
       {.status = 400, .pieces = {echo}},
       LlmErrorKind::kRequestFailed,
       "HTTP 400: "},
      {"429 keeps the status and the retry hint",
       {.status = 429, .headers = {{"retry-after", "3"}}, .pieces = {echo}},
       LlmErrorKind::kRateLimited,
       "HTTP 429 retry-after-ms=3000: "},
      {"a chunk that does not read, echoing the key",
       {.pieces = {sse_data(std::string("{\"candidates\":[{\"content\":{\"parts\":[{\"text\":1,") +
                            "\"k\":\"" + kKey + "\"}]}}]}")}},
       LlmErrorKind::kParseError,
       "Failed to parse SSE payload: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    StreamOutcome outcome = run_once(server, c.reply);
    ASSERT_FALSE(outcome.errors.empty());
    EXPECT_EQ(outcome.errors[0].kind, c.kind);
    for (const LlmError& e : outcome.errors) {
      EXPECT_EQ(e.display().find(kKey), std::string::npos) << e.display();
      EXPECT_EQ(e.debug().find(kKey), std::string::npos);
    }
    for (const std::string& e : outcome.events) EXPECT_EQ(e.find(kKey), std::string::npos) << e;
    EXPECT_NE(outcome.errors[0].display().find(c.contains), std::string::npos)
        << outcome.errors[0].display();
  }

  // Failures before any response: refused, an address that does not parse.
  std::uint16_t closed_port = 0;
  {
    // The server picks a port and is destroyed at the closing brace, so nothing of it listens
    // there when the request is made.
    LoopbackServer gone;
    closed_port = gone.port();
  }
  for (const std::string& base :
       {"http://127.0.0.1:" + std::to_string(closed_port), std::string("http://[bad")}) {
    ProviderConfig config;
    config.api_key = kKey;
    config.base_url = base;
    GoogleProvider provider(config);
    // Even an address that cannot be parsed gives a stream; the failure arrives as its single
    // error.
    auto stream = provider.stream(question());
    StreamOutcome outcome = drain(*stream);
    ASSERT_EQ(outcome.errors.size(), 1u) << base;
    EXPECT_EQ(outcome.errors[0].kind, LlmErrorKind::kRequestFailed);
    EXPECT_EQ(outcome.errors[0].display().find(kKey), std::string::npos)
        << outcome.errors[0].display();
  }
}

TEST(GoogleProvider, BodyFailuresAndEmptyBodies) {
  const std::string hello = chunk({{{"text", "Hello"}}});
  json too_many = json::array();
  // The <= makes 16385 calls. The hello before them already takes one of the 16384 blocks, so
  // calls 0 to 16382 fit and part 16383 is the first too many, the index that the expected error
  // names.
  for (std::size_t i = 0; i <= kMaxReplyBlocks; ++i)
    too_many.push_back({{"functionCall", {{"name", "f"}}}});
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> events;
  };
  // In the UTF-8 case 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The [DONE] case
  // ends well although no finish reason came, while a body with no payload at all is an error.
  const Case cases[] = {
      {"reset mid-body",
       {.pieces = {hello, "data: {\"cand"}, .end = Reply::End::kReset},
       {"text Hello", "error"}},
      {"invalid UTF-8",
       {.pieces = {hello, "data: \"\xC3\x28\"\n\n", hello}},
       {"text Hello", "error"}},
      {"a chunk past the reply's bound",
       {.pieces = {hello, chunk(too_many), hello}},
       {"text Hello", "error Stream error: part 16383 of a chunk: a reply holds at most 16384"}},
      {"an empty event stream is a cut stream",
       {.headers = {{"content-type", "text/event-stream"}}, .pieces = {}},
       {"error Stream error: the stream ended before the message began (no candidate)"}},
      {"[DONE] ends the body",
       {.pieces = {hello, "data: [DONE]\n\n", hello}},
       {"text Hello", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    StreamOutcome outcome = run_once(server, c.reply);
    // The count also proves that the hello queued behind a bad payload or [DONE] was not
    // delivered.
    ASSERT_EQ(outcome.events.size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // Matches a prefix, so a bare "error" accepts whatever text follows.
      EXPECT_EQ(outcome.events[i].rfind(c.events[i], 0), 0u) << outcome.events[i];
    }
    if (c.events.back().starts_with("error")) {
      EXPECT_EQ(outcome.errors.at(0).kind, LlmErrorKind::kStreamError);
      EXPECT_FALSE(outcome.done.has_value());
    }
  }
}

// Covers three places where a read can block: before the response head, between two payloads, and
// inside the body of an error reply. The last one declares 4000 bytes and sends 8, so the reader
// waits for the rest until the stop request ends the wait.
TEST(GoogleProvider, CancellationEndsEveryWaitPromptly) {
  const std::string text = chunk({{{"text", "x"}}});
  const std::vector<StalledReply> cases = {
      {"no head yet", {.pieces = {}, .end = Reply::End::kStall, .raw = true}, {}},
      {"between payloads", {.pieces = {text}, .end = Reply::End::kStall}, {"text x"}},
      {"error head, then a stalled body",
       {.status = 503,
        .pieces = {"{\"error\""},
        .framing = Reply::Framing::kLength,
        .declared_length = 4000,
        .end = Reply::End::kStall},
       {}},
  };
  expect_cancellation_ends_promptly(
      cases,
      [](const LoopbackServer& server) {
        return std::make_unique<GoogleProvider>(config_for(server));
      },
      [](std::stop_token stop) { return question(stop); });
}

}  // namespace google_provider_test
}  // namespace tessaron::ai
