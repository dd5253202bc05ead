// What the three model clients make of a success answer that is not a
// stream: a page or a whole JSON answer where an event stream belongs, and
// an event stream that ends before its message began. Each is an error,
// never a completed empty reply.

#include "ai/sse_request_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/error.h"
#include "ai/provider.h"
#include "ai/retry.h"
#include "ai/stream_drain.h"
#include "support/loopback_server.h"

namespace tessaron::ai {
namespace sse_request_stream_test {

using test::LoopbackServer;
using test::Reply;

constexpr const char* kKey = "AIzaSyTESTKEY0123456789";

struct Client {
  const char* name;
  ProviderType type;
  const char* beginning;  // what begins a message in its protocol
  // A whole valid stream, and a payload that is valid but begins nothing.
  std::string stream;
  std::string not_beginning;
};

std::vector<Client> clients() {
  return {
      {"anthropic", ProviderType::kAnthropic, "message_start",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
       "{\"input_tokens\":1,\"output_tokens\":1}}}\n\n"
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
       "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n",
       "event: ping\ndata: {\"type\":\"ping\"}\n\n"},
      {"chat-completions", ProviderType::kOpenAICompatible, "chunk",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n",
       ""},
      {"gemini", ProviderType::kGoogle, "candidate",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]}}]}\n\n",
       "data: {\"usageMetadata\":{\"promptTokenCount\":3}}\n\n"},
  };
}

StreamOutcome run_once(const Client& client, LoopbackServer& server, Reply reply) {
  server.push(std::move(reply));
  ProviderConfig config;
  config.provider_type = client.type;
  config.api_key = kKey;
  config.base_url = server.url("");
  auto provider = create_provider(config);
  StreamOptions options;
  options.model = "m";
  options.messages = {Message::User{"hi"}};
  auto stream = provider->stream(std::move(options));
  return drain(*stream);
}

// Sends each case's reply to each client, once: the stream ends in one error
// and no Done, after one request, and `check` looks at what it gave.
template <typename Case, std::size_t N, typename Check>
void expect_one_error_each(const Case (&cases)[N], Check check) {
  for (const Client& client : clients()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ": " + c.name);
      LoopbackServer server;
      const StreamOutcome outcome = run_once(client, server, c.reply);
      EXPECT_FALSE(outcome.done.has_value());
      EXPECT_EQ(server.requests().size(), 1u);
      ASSERT_EQ(outcome.errors.size(), 1u);
      check(client, c, outcome);
    }
  }
}

// A 2xx answer with a declared type other than an event stream: an error
// that names the type and the start of the body, and that the retry rules
// do not repeat.
TEST(SuccessThatIsNotAStream, IsAnErrorNamingTypeAndBody) {
  const std::string login = "<!doctype html><html><head><title>Sign in</title></head><body>" +
                            std::string(300, 'x') + "</body></html>";
  struct Case {
    const char* name;
    Reply reply;
    std::string message;  // the whole error text
  };
  const Case cases[] = {
      {"a login page",
       {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .pieces = {login}},
       "HTTP request failed: HTTP 200 with content type text/html; charset=utf-8, not an event "
       "stream: " +
           login.substr(0, 200) + "\u2026"},
      {"a whole JSON message",
       tessaron::test::json_reply(
           R"({"type":"message","content":[{"type":"text","text":"hi"}],"stop_reason":)"
           R"("end_turn","usage":{"input_tokens":25,"output_tokens":1}})"),
       "HTTP request failed: HTTP 200 with content type application/json, not an event stream: "
       R"({"type":"message","content":[{"type":"text","text":"hi"}],"stop_reason":)"
       R"("end_turn","usage":{"input_tokens":25,"output_tokens":1}})"},
      {"a whole JSON answer",
       {.status = 201,
        .headers = {{"content-type", "application/json"}},
        .pieces = {"  {\"content\":[],\"stop_reason\":null}\n"}},
       "HTTP request failed: HTTP 201 with content type application/json, not an event stream: "
       "{\"content\":[],\"stop_reason\":null}"},
      {"an empty text page",
       {.headers = {{"content-type", "text/plain"}}, .pieces = {}},
       "HTTP request failed: HTTP 200 with content type text/plain, not an event stream: "},
      {"a page echoing the key",
       {.headers = {{"content-type", "text/html"}},
        .pieces = {std::string("<p>bad key ") + kKey + "</p>"}},
       ""},
  };
  expect_one_error_each(
      cases, [](const Client& client, const Case& c, const StreamOutcome& outcome) {
        const LlmError& error = outcome.errors[0];
        EXPECT_EQ(error.kind, LlmErrorKind::kRequestFailed);
        EXPECT_FALSE(is_retryable_llm_error(error)) << error.display();
        // Quoted from a success body: never read as the server's complaint.
        EXPECT_FALSE(error.error_answer);
        if (!c.message.empty()) {
          EXPECT_EQ(error.display(), c.message);
        }
        // The Gemini key travels in the address, and its errors never show it.
        if (client.type == ProviderType::kGoogle) {
          EXPECT_EQ(error.display().find(kKey), std::string::npos) << error.display();
        }
      });
}

// A 2xx answer without a body holds no message, and asking again would bring
// the same answer: an error naming the status, not retried, never a stream
// that ended early.
TEST(SuccessThatIsNotAStream, WithoutABodyIsAnErrorNamingTheStatus) {
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  const Case cases[] = {
      {"204",
       {.pieces = {"HTTP/1.1 204 No Content\r\nServer: edge\r\n\r\n"}, .raw = true},
       "HTTP 204 with no body"},
      {"204 typed as an event stream",
       {.pieces = {"HTTP/1.1 204 No Content\r\nContent-Type: text/event-stream\r\n\r\n"},
        .raw = true},
       "HTTP 204 with no body"},
      {"205",
       {.pieces = {"HTTP/1.1 205 Reset Content\r\n\r\n"}, .raw = true},
       "HTTP 205 with no body"},
      {"200 with a zero length, typed as an event stream",
       {.headers = {{"content-type", "text/event-stream"}},
        .pieces = {},
        .framing = Reply::Framing::kLength},
       "HTTP 200 with no body"},
      {"202 with a zero length, typed as JSON",
       {.status = 202,
        .headers = {{"content-type", "application/json"}},
        .pieces = {},
        .framing = Reply::Framing::kLength},
       "HTTP 202 with no body"},
      {"200 without a type, an empty chunked body", {.pieces = {}}, "HTTP 200 with no body"},
      {"201 without a type, closed at once",
       {.status = 201, .pieces = {}, .framing = Reply::Framing::kClose},
       "HTTP 201 with no body"},
  };
  expect_one_error_each(cases, [](const Client&, const Case& c, const StreamOutcome& outcome) {
    EXPECT_EQ(outcome.events.size(), 1u);
    const LlmError& error = outcome.errors[0];
    EXPECT_EQ(error, LlmError::request_failed(c.message)) << error.debug();
    EXPECT_FALSE(is_retryable_llm_error(error));
  });
}

// An event stream that ends before the message began carried no message:
// an error, as a cut stream is (and retried as one), never an empty Done.
TEST(SuccessThatIsNotAStream, AStreamEndingBeforeItsMessageIsCut) {
  for (const Client& client : clients()) {
    const std::string cut = "Stream error: the stream ended before the message began (no " +
                            std::string(client.beginning) + "): unexpected eof";
    struct Case {
      std::string name;
      std::vector<std::string> pieces;
      const char* type;  // the Content-Type sent; nullptr: none
      bool cut;
    };
    std::vector<Case> cases = {
        {"an empty body", {}, "text/event-stream", true},
        {"only [DONE]", {"data: [DONE]\n\n"}, "text/event-stream", true},
        {"only comments", {": keep-alive\n\n", ": keep-alive\n\n"}, "text/event-stream", true},
        {"a whole stream", {client.stream}, "text/event-stream; charset=utf-8", false},
        {"a whole stream, type in capitals", {client.stream}, "TEXT/Event-Stream", false},
        {"a whole stream without a type", {client.stream}, nullptr, false},
        {"a whole stream without a type, in 5-byte pieces", split_every(client.stream, 5), nullptr,
         false},
    };
    if (!client.not_beginning.empty()) {
      cases.push_back(
          {"a payload that begins nothing", {client.not_beginning}, "text/event-stream", true});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ": " + c.name);
      LoopbackServer server;
      Reply reply{.pieces = c.pieces};
      if (c.type != nullptr) reply.headers = {{"content-type", c.type}};
      const StreamOutcome outcome = run_once(client, server, reply);
      if (c.cut) {
        EXPECT_FALSE(outcome.done.has_value());
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].display(), cut);
        EXPECT_TRUE(is_retryable_llm_error(outcome.errors[0]));
      } else {
        EXPECT_TRUE(outcome.errors.empty()) << outcome.errors[0].display();
        ASSERT_TRUE(outcome.done.has_value());
        ASSERT_FALSE(outcome.done->content.empty());
      }
    }
  }
}

TEST(SuccessThatIsNotAStream, EventStreamTypes) {
  struct Case {
    std::optional<std::string_view> type;
    bool stream;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"text/event-stream", true},
      {" Text/Event-Stream ; charset=UTF-8", true},
      {"text/html", false},
      {"application/json", false},
      {"text/event-streams", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_event_stream_type(c.type), c.stream) << c.type.value_or("(absent)");
  }
}

}  // namespace sse_request_stream_test
}  // namespace tessaron::ai
