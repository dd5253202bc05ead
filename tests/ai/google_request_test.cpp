/*
 * Pins the steps that lie between a conversation and an HTTP request: the address, the JSON body,
 * and the removal of the key from texts that may quote that address. Tables pair inputs with their
 * exact expected outputs. The body tests go from the outer members to the conversation itself,
 * where the order of turns, calls and results decides what is sent; no server or stream is
 * involved.
 */
#include "ai/google_request.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json_write.h"

namespace tessaron::ai {
namespace google_request_test {

using nlohmann::json;
using CB = ContentBlock;
using UB = UserContentBlock;

// Model and key are percent-encoded before they are put in, so neither can change the shape of the
// address: "../x/y?z#w" becomes ..%2Fx%2Fy%3Fz%23w and stays one path segment, and the & in a key
// becomes %26 and opens no new query member.
TEST(GeminiUrl, EncodesModelAndKey) {
  struct Case {
    const char* name;
    // Absent and empty differ: without a value the default endpoint is used, while "" is kept and
    // yields an address that starts at /v1beta.
    std::optional<std::string> base;
    std::string model;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"default endpoint", std::nullopt, "gemini-2.5-flash", "AIzaSyA-b_c.d~e",
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:"
       "streamGenerateContent?alt=sse&key=AIzaSyA-b_c.d~e"},
      {"trailing slashes removed", "http://127.0.0.1:9//", "m", "k",
       "http://127.0.0.1:9/v1beta/models/m:streamGenerateContent?alt=sse&key=k"},
      {"empty model leaves the segment empty", "http://h", "", "k",
       "http://h/v1beta/models/:streamGenerateContent?alt=sse&key=k"},
      {"model is one path segment", "http://h", "../x/y?z#w", "k",
       "http://h/v1beta/models/..%2Fx%2Fy%3Fz%23w:streamGenerateContent?alt=sse&key=k"},
      {"key cannot add query members", "http://h", "m", "a&alt=json b+%",
       "http://h/v1beta/models/m:streamGenerateContent?alt=sse&key=a%26alt%3Djson%20b%2B%25"},
      {"present empty base is kept", "", "m", "k",
       "/v1beta/models/m:streamGenerateContent?alt=sse&key=k"},
  };
  for (const Case& c : cases) {
    ProviderConfig config;
    config.base_url = c.base;
    config.api_key = c.key;
    // No expected address contains this value, as the model comes from the second argument.
    config.model = "not used";
    EXPECT_EQ(gemini_url(config, c.model), c.expected) << c.name;
  }
}

// Two rules work together. The value after key=, in upper or lower case, is replaced whatever the
// configured key is, up to a space or &. The configured key itself is looked for anywhere in the
// text: raw, percent-encoded with either hex case, or JSON-escaped.
TEST(RedactApiKey, RemovesTheKeyAndKeepsThePhrases) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::string expected;
  };
  // Order matters for a key that holds key= itself: replacing the query value first would turn
  // AIza/SECRET+key=12345 into AIza/SECRET+key=[redacted] and leave its front part readable, so
  // the whole key has to go first. A one-letter key is not searched for, since replacing "a" would
  // ruin "a rate limit". Empty values stay as they are, including one followed directly by a
  // quote.
  const Case cases[] = {
      {"query value",
       "connection error: http://h/v1beta/models/m:x?alt=sse&key=AIza%2Fq-1 timed out", "short",
       "connection error: http://h/v1beta/models/m:x?alt=sse&key=[redacted] timed out"},
      {"any letter case, several times", "KEY=abc Key=def&x=1", "",
       "KEY=[redacted] Key=[redacted]&x=1"},
      {"status and retry hint stay", "HTTP 429 retry-after-ms=1500: quota for key=abc exceeded", "",
       "HTTP 429 retry-after-ms=1500: quota for key=[redacted] exceeded"},
      {"an empty value stays empty", "key= and key=\"x\"", "", "key= and key=\"x\""},
      {"the raw key anywhere", "API key not valid: \"AIza secret/1\".", "AIza secret/1",
       "API key not valid: \"[redacted]\"."},
      {"the encoded key anywhere", "url ...%2Fmodels?k=AIza%20secret%2F1", "AIza secret/1",
       "url ...%2Fmodels?k=[redacted]"},
      {"the key encoded in lower case or JSON-escaped",
       R"(k=AIza%20secret%2f1 {"key":"AIza secret\/1"})", "AIza secret/1",
       R"(k=[redacted] {"key":"[redacted]"})"},
      {"a short key is not searched for", "a rate limit", "a", "a rate limit"},
      {"a key holding key= echoed raw", "API key not valid: AIza/SECRET+key=12345 (given)",
       "AIza/SECRET+key=12345", "API key not valid: [redacted] (given)"},
      {"a key holding key= in the address", "GET /m?alt=sse&key=AIza%2FSECRET%2Bkey%3D12345 failed",
       "AIza/SECRET+key=12345", "GET /m?alt=sse&key=[redacted] failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_api_key(c.text, c.key), c.expected) << c.name;
  }
}

StreamOptions with_messages(std::vector<Message> messages) {
  StreamOptions options;
  options.model = "m";
  options.messages = std::move(messages);
  return options;
}

// The body is compared as text, so the sorted member order and the number format are part of the
// result. The options object is reused and changed from step to step, so later checks build on the
// values set earlier.
TEST(GeminiRequestBody, MembersInKeyOrder) {
  StreamOptions options = with_messages({Message::User{"Hello"}});
  EXPECT_EQ(base::dump_lossy(build_gemini_request_body(options)),
            R"({"contents":[{"parts":[{"text":"Hello"}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":8192}})");

  options.max_tokens = 1024;
  // A whole-number temperature is written as 1.0, not 1.
  options.temperature = 1.0f;
  options.system_prompt = "Be brief.";
  options.thinking_budget = 99;  // not sent
  // An empty description is still sent, and the schema's members pass through sorted, with $schema
  // ahead of the letters.
  options.tools = std::vector<ToolSchema>{
      {"read", "", {{"type", "object"}, {"additionalProperties", false}, {"$schema", "x"}}}};
  EXPECT_EQ(base::dump_lossy(build_gemini_request_body(options)),
            R"({"contents":[{"parts":[{"text":"Hello"}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":1024,"temperature":1.0},)"
            R"("systemInstruction":{"parts":[{"text":"Be brief."}]},)"
            R"("tools":[{"functionDeclarations":[{"description":"","name":"read",)"
            R"("parameters":{"$schema":"x","additionalProperties":false,"type":"object"}}]}]})");

  // The float is widened to double before printing, and the float nearest 0.7 then reads
  // 0.699999988079071.
  options.temperature = 0.7f;
  EXPECT_EQ(base::dump_lossy(build_gemini_request_body(options).at("generationConfig")),
            R"({"maxOutputTokens":1024,"temperature":0.699999988079071})");
  // JSON has no NaN; the member stays and holds null.
  options.temperature = std::numeric_limits<float>::quiet_NaN();
  // A list that is present but empty leaves out the tools member, just as an absent one does in
  // the first check.
  options.tools = std::vector<ToolSchema>{};
  json body = build_gemini_request_body(options);
  EXPECT_TRUE(body.at("generationConfig").at("temperature").is_null());
  EXPECT_FALSE(body.contains("tools"));
  options.system_prompt = "";  // an empty text part is refused by the API
  EXPECT_FALSE(build_gemini_request_body(options).contains("systemInstruction"));
  options.system_prompt.reset();
  EXPECT_FALSE(build_gemini_request_body(options).contains("systemInstruction"));
}

// A message whose blocks yield no part is dropped, without merging its neighbours. The responses
// to a model turn's calls go into the user turn that follows it; where there is none, before
// another model turn or at the end of the history, such a turn is made.
TEST(GeminiRequestBody, ConvertsTheConversation) {
  auto call = [](const char* name, const json& args) {
    return json{{"functionCall", {{"args", args}, {"name", name}}}};
  };
  // A result goes out under the name of its function, with its text under content. The id serves
  // for matching and is sent only as the name of a result that has no call.
  auto answer = [](const char* name, const char* text) {
    return json{{"functionResponse", {{"name", name}, {"response", {{"content", text}}}}}};
  };
  // The synthetic response for a call without a result, which keeps the number of responses equal
  // to the number of calls.
  auto unanswered = [&](const char* name) {
    return answer(name, "Tool execution did not complete before the conversation ended.");
  };
  struct Case {
    const char* name;
    std::vector<Message> history;
    // Where a result's blocks mix text and images, the texts are joined with a newline and the
    // images are left out.
    json expected;
  };
  // Matching looks back, not forward, and uses up one call per result. With gemini_call_1 given to
  // read in one turn and to both write and later in the next, "r" is named read, "w" is named
  // write, and later gets the synthetic response. For calls a, b, c and results c, z, c, the first
  // c keeps its place, the responses for a and b follow it, the unmatched z and the second c are
  // dropped, and the texts stay around them.
  const Case cases[] = {
      {"reasoning and empty text leave no entry, so two user entries follow each other",
       {Message::User{"a"},
        AssistantMessage{{CB::Thinking{"hm", "s"}, CB::Text{""}, CB::RedactedThinking{"r"},
                          CB::Image{ImageSource{"base64", ImageMediaType::kPng, "P"}}}},
        Message::User{"b"}},
       json::array({{{"parts", {{{"text", "a"}}}}, {"role", "user"}},
                    {{"parts", {{{"text", "b"}}}}, {"role", "user"}}})},
      {"empty texts are no parts, and give no entry",
       {Message::User{UserContent::Blocks{}}, Message::User{""},
        Message::User{UserContent::Blocks{UB::Text{""}}}},
       json::array()},
      {"user blocks in order; image as inlineData; result text without images",
       {AssistantMessage{{CB::Text{"ok"}, CB::ToolUse{"c1", "read", {{"path", "a"}}}}},
        Message::User{UserContent::Blocks{
            UB::Text{""}, UB::Text{" "},
            UB::Image{ImageSource{"base64", ImageMediaType::kJpeg, "JJ", "tessaron-image://1"}},
            UB::ToolResult{"c1",
                           ToolResultContent::Blocks{ToolResultBlock::Text{"one"},
                                                     ToolResultBlock::Image{ImageSource{
                                                         "base64", ImageMediaType::kPng, "P"}},
                                                     ToolResultBlock::Text{"two"}},
                           true}}}},
       json::array(
           {{{"parts", {{{"text", "ok"}}, call("read", {{"path", "a"}})}}, {"role", "model"}},
            {{"parts",
              {{{"text", " "}},
               {{"inlineData", {{"data", "JJ"}, {"mimeType", "image/jpeg"}}}},
               answer("read", "one\ntwo")}},
             {"role", "user"}}})},
      {"an unmatched result is answered under its id",
       {Message::User{UserContent::Blocks{UB::ToolResult{"orphan", "x"}}}},
       json::array({{{"parts", {answer("orphan", "x")}}, {"role", "user"}}})},
      {"ids that recur across turns take the nearest earlier call's name",
       {AssistantMessage{{CB::ToolUse{"gemini_call_1", "read", json::object()}}},
        Message::User{UserContent::Blocks{UB::ToolResult{"gemini_call_1", "r"}}},
        AssistantMessage{{CB::ToolUse{"gemini_call_1", "write", nullptr},
                          CB::ToolUse{"gemini_call_1", "later", nullptr}}},
        Message::User{UserContent::Blocks{UB::ToolResult{"gemini_call_1", "w"}}}},
       json::array(
           {{{"parts", {call("read", json::object())}}, {"role", "model"}},
            {{"parts", {answer("read", "r")}}, {"role", "user"}},
            {{"parts", {call("write", nullptr), call("later", nullptr)}}, {"role", "model"}},
            {{"parts", {answer("write", "w"), unanswered("later")}}, {"role", "user"}}})},
      {"a result is not named after a call that comes later",
       {Message::User{UserContent::Blocks{UB::ToolResult{"c9", "early"}}},
        AssistantMessage{{CB::ToolUse{"c9", "late", json::object()}}}},
       json::array({{{"parts", {answer("c9", "early")}}, {"role", "user"}},
                    {{"parts", {call("late", json::object())}}, {"role", "model"}},
                    {{"parts", {unanswered("late")}}, {"role", "user"}}})},
      {"a thought signature goes back beside its call; an empty one is not sent",
       {AssistantMessage{{CB::ToolUse{"a", "read", {{"p", 1}}, "CiQB-sig=="},
                          CB::ToolUse{"b", "list", json::object(), ""}}}},
       json::array({{{"parts",
                      {{{"functionCall", {{"args", {{"p", 1}}}, {"name", "read"}}},
                        {"thoughtSignature", "CiQB-sig=="}},
                       call("list", json::object())}},
                     {"role", "model"}},
                    {{"parts", {unanswered("read"), unanswered("list")}}, {"role", "user"}}})},
      {"the turn after the calls: one response per call, in place of the missing ones a "
       "synthetic one after the real ones; others left out",
       {AssistantMessage{{CB::ToolUse{"a", "read", json::object()},
                          CB::ToolUse{"b", "list", json::object()},
                          CB::ToolUse{"c", "grep", json::object()}}},
        Message::User{UserContent::Blocks{UB::Text{"see"}, UB::ToolResult{"c", "g"},
                                          UB::ToolResult{"z", "orphan"},
                                          UB::ToolResult{"c", "twice"}, UB::Text{"end"}}}},
       json::array({{{"parts",
                      {call("read", json::object()), call("list", json::object()),
                       call("grep", json::object())}},
                     {"role", "model"}},
                    {{"parts",
                      {{{"text", "see"}},
                       answer("grep", "g"),
                       unanswered("read"),
                       unanswered("list"),
                       {{"text", "end"}}}},
                     {"role", "user"}}})},
      {"a user text after calls: the synthetic responses come first",
       {AssistantMessage{{CB::ToolUse{"a", "read", json::object()}}}, Message::User{"go on"}},
       json::array({{{"parts", {call("read", json::object())}}, {"role", "model"}},
                    {{"parts", {unanswered("read"), {{"text", "go on"}}}}, {"role", "user"}}})},
      {"two model turns in a row: a user turn of synthetic responses between; a message left "
       "with no part does not count",
       {AssistantMessage{{CB::ToolUse{"a", "read", json::object()}}}, Message::User{""},
        AssistantMessage{{CB::Thinking{"hm"}}}, AssistantMessage{{CB::Text{"next"}}}},
       json::array({{{"parts", {call("read", json::object())}}, {"role", "model"}},
                    {{"parts", {unanswered("read")}}, {"role", "user"}},
                    {{"parts", {{{"text", "next"}}}}, {"role", "model"}}})},
  };
  for (const Case& c : cases) {
    // at() throws when contents is missing, so the case with no usable message also shows that an
    // empty array is written.
    json contents = build_gemini_request_body(with_messages(c.history)).at("contents");
    EXPECT_EQ(contents, c.expected) << c.name << "\n got: " << contents.dump();
  }
}

}  // namespace google_request_test
}  // namespace tessaron::ai
