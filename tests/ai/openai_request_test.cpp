/*
 * Checks, without any network, how a ProviderConfig and a StreamOptions become the endpoint URL,
 * the header list and the JSON body of a chat completion request. Most tests are tables whose rows
 * pair an input with its exact result. Body tests either compare the dumped text, where key order
 * and number format count, or the JSON values, where they do not. The largest table follows tool
 * calls through a conversation: a call stays pending until a result with its id arrives, and calls
 * left unanswered get a synthetic result before the conversation moves on.
 */
#include "ai/openai_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json_write.h"

namespace tessaron::ai {
namespace openai_request_test {

using nlohmann::json;
using CB = ContentBlock;
using UB = UserContentBlock;

// Has to match, character for character, the text that the request builder puts into the tool
// message of a call without a result.
constexpr const char* kSynthetic = "Tool execution did not complete before the conversation ended.";

TEST(OpenAIEndpoint, AppendsOnlyWhatTheBaseLacks) {
  struct Case {
    const char* name;
    ProviderType type;
    std::optional<std::string> base;
    std::string expected;
  };
  const Case cases[] = {
      {"openai default", ProviderType::kOpenAI, std::nullopt,
       "https://api.openai.com/v1/chat/completions"},
      {"openrouter default keeps /api", ProviderType::kOpenRouter, std::nullopt,
       "https://openrouter.ai/api/v1/chat/completions"},
      {"compatible has no default", ProviderType::kOpenAICompatible, std::nullopt,
       "/v1/chat/completions"},
      {"ostgrove has no default", ProviderType::kOstgrove, std::nullopt, "/v1/chat/completions"},
      {"present empty base is kept", ProviderType::kOpenAI, "", "/v1/chat/completions"},
      {"base ending in /v1", ProviderType::kOpenAI, "http://h:1/v1",
       "http://h:1/v1/chat/completions"},
      {"base ending in /v1/", ProviderType::kOpenAI, "http://h/v1/",
       "http://h/v1/chat/completions"},
      {"many trailing slashes", ProviderType::kOstgrove, "http://h/x///",
       "http://h/x/v1/chat/completions"},
      {"v1beta is not v1", ProviderType::kOpenAI, "http://h/v1beta",
       "http://h/v1beta/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    ProviderConfig config;
    config.provider_type = c.type;
    config.base_url = c.base;
    EXPECT_EQ(openai_endpoint(config), c.expected) << c.name;
  }
}

TEST(OpenAIHeaders, BearerKeyThenValidExtraHeaders) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::map<std::string, std::string>> extra;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // A key that cannot be a header value, because of a line feed or DEL, costs the authorization
  // header but does not make the build fail; a tab is legal. Extra names come out in lower case,
  // and "Authorization" overwrites the bearer value in its second position instead of adding
  // another entry. In the last row "x-ok" is a good name, but its value holds a line break, so it
  // is skipped like the bad names.
  const Case cases[] = {
      {"plain key",
       "sk-1",
       std::nullopt,
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}}},
      {"empty key still sent",
       "",
       std::nullopt,
       {{"content-type", "application/json"}, {"authorization", "Bearer "}}},
      {"tab is allowed",
       "a\tb",
       std::nullopt,
       {{"content-type", "application/json"}, {"authorization", "Bearer a\tb"}}},
      {"line feed drops the header", "sk\n", std::nullopt, {{"content-type", "application/json"}}},
      {"DEL drops the header",
       std::string("sk\x7f"),
       std::nullopt,
       {{"content-type", "application/json"}}},
      {"extra replaces authorization in place",
       "sk-1",
       std::map<std::string, std::string>{{"Authorization", "Token x"}, {"X-Title", "t"}},
       {{"content-type", "application/json"}, {"authorization", "Token x"}, {"x-title", "t"}}},
      {"invalid extra names and values are skipped",
       "sk-1",
       std::map<std::string, std::string>{{"Bad Name", "v"}, {"x-ok", "v\r\n"}, {"", "v"}},
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The headers must not depend on the provider type, so each row runs for all four.
    for (ProviderType type : {ProviderType::kOpenAI, ProviderType::kOpenRouter,
                              ProviderType::kOpenAICompatible, ProviderType::kOstgrove}) {
      ProviderConfig config;
      config.api_key = c.key;
      config.extra_headers = c.extra;
      config.provider_type = type;
      std::vector<std::pair<std::string, std::string>> got;
      // Copied into string pairs because the vector can then be compared with the expected one in
      // a single step, order included.
      for (const auto& h : build_openai_headers(config)) got.emplace_back(h.name, h.value);
      EXPECT_EQ(got, c.expected);
    }
  }
}

StreamOptions with_messages(std::vector<Message> messages) {
  StreamOptions options;
  options.model = "m";
  options.messages = std::move(messages);
  return options;
}

// Goes through the serialised text because comparing json objects ignores the order of their keys,
// which the tests using this want to pin down.
std::string body_text(const StreamOptions& options, ProviderType type = ProviderType::kOpenAI) {
  return base::dump_lossy(build_openai_request_body(options, type));
}

TEST(OpenAIRequestBody, MembersInKeyOrder) {
  StreamOptions options = with_messages({Message::User{"hi"}});
  // The least that is sent: the keys come out sorted, max_tokens falls back to 8192, and
  // temperature, tools and a system message are absent because nothing set them.
  EXPECT_EQ(body_text(options),
            R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"m",)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  // An empty model and an empty system prompt are values, not gaps: both must appear in the body.
  // The same options object is changed step by step, so these settings also hold for the checks
  // further down.
  options.model = "";
  options.max_tokens = 100;
  options.temperature = 0.7f;
  options.thinking_budget = 5000;  // never sent by this client
  options.system_prompt = "";
  options.tools = std::vector<ToolSchema>{
      {"read", "Reads", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
  // The temperature is a float widened to double, so 0.7f is written as 0.699999988079071 and not
  // as 0.7.
  EXPECT_EQ(body_text(options),
            R"({"max_tokens":100,"messages":[{"content":"","role":"system"},)"
            R"({"content":"hi","role":"user"}],"model":"","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
            R"("tools":[{"function":{"description":"Reads","name":"read","parameters":)"
            R"({"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})");

  // An empty tool list must leave the key out altogether and not send an empty array.
  options.tools = std::vector<ToolSchema>{};
  options.temperature = std::numeric_limits<float>::quiet_NaN();
  json body = build_openai_request_body(options, ProviderType::kOpenAI);
  // JSON has no NaN or infinity. The check is made on the built value, before any dump, so the
  // null has to be there already and not come from the serialiser.
  EXPECT_TRUE(body.at("temperature").is_null());
  EXPECT_FALSE(body.contains("tools"));
  options.temperature = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(
      build_openai_request_body(options, ProviderType::kOpenAI).at("temperature").is_null());
}

// The conversion table: each history and the messages it becomes (the
// system prompt left out).
TEST(OpenAIRequestBody, ConvertsTheConversation) {
  const json synthetic_a = {{"content", kSynthetic}, {"role", "tool"}, {"tool_call_id", "A"}};
  auto tool = [](const char* id, const char* text) {
    return json{{"content", text}, {"role", "tool"}, {"tool_call_id", id}};
  };
  // The arguments are a string that contains JSON, not a nested object, so the expected text must
  // match to the byte.
  auto call = [](const char* id, const char* name, const char* args) {
    return json{
        {"function", {{"arguments", args}, {"name", name}}}, {"id", id}, {"type", "function"}};
  };
  // The input for A names "b" before "a" so that the expected {"a":2,"b":1} shows the keys being
  // sorted. With two calls open, a history can answer one and leave the other pending.
  const AssistantMessage calls_ab{
      {CB::ToolUse{"A", "read", {{"b", 1}, {"a", 2}}}, CB::ToolUse{"B", "list", json::object()}}};
  // The type comes last with a default, so a row names it only when the expected messages depend
  // on it.
  struct Case {
    const char* name;
    std::vector<Message> history;
    json expected;
    ProviderType type = ProviderType::kOpenAI;
  };
  // The order after an assistant message with calls is fixed: matching results, then synthetic
  // ones for calls still pending, then the user's own parts. In the "result then text" row A and B
  // are open and the user sends text, a result for B and an image; out come tool B, synthetic A,
  // and then one user message with the text and image. The image inside the result is dropped and
  // its texts are joined by a line feed. A result whose id is not pending, because it is unknown,
  // early or already answered, vanishes without a message.
  const Case cases[] = {
      {"two text blocks joined, nothing between",
       {AssistantMessage{{CB::Text{"Hel"}, CB::Text{"lo"}}}},
       json::array({{{"content", "Hello"}, {"role", "assistant"}}})},
      {"only tool calls: content null, sorted compact arguments, synthetic results at the end",
       {calls_ab},
       json::array(
           {{{"content", nullptr},
             {"role", "assistant"},
             {"tool_calls", {call("A", "read", R"({"a":2,"b":1})"), call("B", "list", "{}")}}},
            synthetic_a,
            {{"content", kSynthetic}, {"role", "tool"}, {"tool_call_id", "B"}}})},
      {"an assistant message with neither text nor tool calls is left out",
       {Message::User{"q"},
        AssistantMessage{{CB::Text{""}, CB::RedactedThinking{"x"}, CB::Thinking{"only reasoning"},
                          CB::Image{ImageSource{"base64", ImageMediaType::kPng, "AA"}}}},
        Message::User{"r"}},
       json::array({{{"content", "q"}, {"role", "user"}}, {{"content", "r"}, {"role", "user"}}})},
      {"a left-out assistant message does not end the pending calls",
       {AssistantMessage{{CB::ToolUse{"A", "read", json::object()}}}, AssistantMessage{{}},
        Message::User{UserContent::Blocks{UB::ToolResult{"A", "done"}}}},
       json::array({{{"content", nullptr},
                     {"role", "assistant"},
                     {"tool_calls", {call("A", "read", "{}")}}},
                    tool("A", "done")})},
      {"reasoning for openai",
       {AssistantMessage{{CB::Thinking{"th", "sig"}, CB::Thinking{"ink"}, CB::Text{"ok"}}}},
       json::array({{{"content", "ok"}, {"reasoning", "think"}, {"role", "assistant"}}})},
      {"reasoning_content too for openai-compatible",
       {AssistantMessage{{CB::Thinking{"think"}, CB::ToolUse{"A", "read", json::object()}}}},
       json::array({{{"content", nullptr},
                     {"reasoning", "think"},
                     {"reasoning_content", "think"},
                     {"role", "assistant"},
                     {"tool_calls", {call("A", "read", "{}")}}},
                    synthetic_a}),
       ProviderType::kOpenAICompatible},
      {"result for B only: B, then synthetic A",
       {calls_ab, Message::User{UserContent::Blocks{UB::ToolResult{"B", "listing"}}}},
       json::array(
           {{{"content", nullptr},
             {"role", "assistant"},
             {"tool_calls", {call("A", "read", R"({"a":2,"b":1})"), call("B", "list", "{}")}}},
            tool("B", "listing"),
            synthetic_a})},
      {"unmatched and repeated results are dropped",
       {Message::User{UserContent::Blocks{UB::ToolResult{"X", "early"}}},
        AssistantMessage{{CB::ToolUse{"A", "read", json::object()}}},
        Message::User{UserContent::Blocks{UB::ToolResult{"A", "one"}, UB::ToolResult{"A", "two"},
                                          UB::ToolResult{"Z", "none"}}}},
       json::array({{{"content", nullptr},
                     {"role", "assistant"},
                     {"tool_calls", {call("A", "read", "{}")}}},
                    tool("A", "one")})},
      {"two assistant messages in a row: synthetic result between",
       {AssistantMessage{{CB::ToolUse{"A", "read", json::object()}}},
        AssistantMessage{{CB::Text{"again"}}}},
       json::array({{{"content", nullptr},
                     {"role", "assistant"},
                     {"tool_calls", {call("A", "read", "{}")}}},
                    synthetic_a,
                    {{"content", "again"}, {"role", "assistant"}}})},
      {"user text flushes pending calls first",
       {AssistantMessage{{CB::ToolUse{"A", "read", json::object()}}}, Message::User{"stop"}},
       json::array({{{"content", nullptr},
                     {"role", "assistant"},
                     {"tool_calls", {call("A", "read", "{}")}}},
                    synthetic_a,
                    {{"content", "stop"}, {"role", "user"}}})},
      {"result then text: tool message, synthetic results, then the user parts",
       {calls_ab,
        Message::User{UserContent::Blocks{
            UB::Text{"see"},
            UB::ToolResult{"B",
                           ToolResultContent::Blocks{ToolResultBlock::Text{"l1"},
                                                     ToolResultBlock::Image{ImageSource{
                                                         "base64", ImageMediaType::kGif, "GG"}},
                                                     ToolResultBlock::Text{"l2"}},
                           true},
            UB::Image{ImageSource{"base64", ImageMediaType::kWebp, "WW", "tessaron-image://9"}}}}},
       json::array(
           {{{"content", nullptr},
             {"role", "assistant"},
             {"tool_calls", {call("A", "read", R"({"a":2,"b":1})"), call("B", "list", "{}")}}},
            tool("B", "l1\nl2"),
            synthetic_a,
            {{"content",
              {{{"text", "see"}, {"type", "text"}},
               {{"image_url", {{"url", "data:image/webp;base64,WW"}}}, {"type", "image_url"}}}},
             {"role", "user"}}})},
      {"a user message of only results gives only tool messages",
       {AssistantMessage{{CB::ToolUse{"A", "read", json::object()}}},
        Message::User{UserContent::Blocks{UB::ToolResult{"A", "done"}}}},
       json::array({{{"content", nullptr},
                     {"role", "assistant"},
                     {"tool_calls", {call("A", "read", "{}")}}},
                    tool("A", "done")})},
  };
  for (const Case& c : cases) {
    // Read with at("messages") so that a body lacking the key throws and fails the test instead of
    // comparing against null.
    json messages = build_openai_request_body(with_messages(c.history), c.type).at("messages");
    EXPECT_EQ(messages, c.expected) << c.name << "\n got: " << messages.dump();
  }
}

TEST(OpenAIRequestBody, ReasoningContentOnlyForTheCompatibleType) {
  // The answer text keeps the message in the request: an assistant message holding nothing but
  // reasoning would be left out, and there would be no element 0 to inspect.
  StreamOptions options = with_messages({AssistantMessage{{CB::Thinking{"r"}, CB::Text{"t"}}}});
  for (ProviderType type : {ProviderType::kOpenAI, ProviderType::kOpenRouter,
                            ProviderType::kOstgrove, ProviderType::kOpenAICompatible}) {
    // A copy and not a reference, because the body it is taken from is a temporary that is gone
    // after this line.
    const json m = build_openai_request_body(options, type).at("messages").at(0);
    EXPECT_EQ(m.at("reasoning"), "r");
    EXPECT_EQ(m.contains("reasoning_content"), type == ProviderType::kOpenAICompatible)
        << provider_type_name(type);
  }
}

TEST(OpenAIRequestBody, SystemPromptComesFirst) {
  StreamOptions options = with_messages({Message::User{"q"}});
  // Without a system prompt the list holds just the user message, so no empty system entry is made
  // up when the option is unset.
  EXPECT_EQ(build_openai_request_body(options, ProviderType::kOpenAI).at("messages").size(), 1u);
  options.system_prompt = "Be brief.";
  EXPECT_EQ(build_openai_request_body(options, ProviderType::kOpenAI).at("messages").at(0),
            (json{{"content", "Be brief."}, {"role", "system"}}));
}

TEST(FlushMissingToolResults, AnswersEachPendingCallInOrder) {
  // The text block between the two calls must not become pending, so three blocks lead to two tool
  // messages, for x and then y.
  const std::vector<ContentBlock> calls = {CB::ToolUse{"x", "f", json::object()}, CB::Text{"t"},
                                           CB::ToolUse{"y", "g", json::object()}};
  PendingToolCalls pending;
  pending.add_calls(calls);
  json::array_t messages;
  flush_missing_tool_results(pending, messages);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], (json{{"content", kSynthetic}, {"role", "tool"}, {"tool_call_id", "y"}}));
  // The first flush emptied the pending list, so a second one must add nothing; otherwise a call
  // would be answered twice.
  flush_missing_tool_results(pending, messages);
  EXPECT_EQ(messages.size(), 2u);
}

}  // namespace openai_request_test
}  // namespace tessaron::ai
