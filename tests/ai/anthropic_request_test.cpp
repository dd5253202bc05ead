/*
 * Pins down how a provider configuration and a chat history become an Anthropic Messages API
 * request: the endpoint, the headers, the JSON body and the wire form of the messages. The tests
 * are table driven: a loop takes each row, calls a builder and compares what comes out with a
 * result written by hand. JSON is compared as text, which works because nlohmann::json keeps
 * object members sorted by key, so the expected texts must list members in that order too. Rows
 * share no mutable state, so they can be added or moved without touching their neighbours.
 */
#include "ai/anthropic_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json_write.h"

namespace tessaron::ai {
namespace anthropic_request_test {

using nlohmann::json;

// Takes an optional so that a row can tell an absent base URL from one that is present but empty:
// std::nullopt leads to the public Anthropic host, while an empty string is used as given and
// leaves just the path.
ProviderConfig config_with(std::optional<std::string> base_url) {
  ProviderConfig config;
  config.api_key = "sk-test";
  config.base_url = std::move(base_url);
  return config;
}

TEST(AnthropicRequest, EndpointTrimsEverySlashAndAppendsThePath) {
  struct Case {
    const char* name;
    std::optional<std::string> base_url;
    std::string expected;
  };
  const Case cases[] = {
      {"default", std::nullopt, "https://api.anthropic.com/v1/messages"},
      {"two slashes", "http://host:8080//", "http://host:8080/v1/messages"},
      {"already /v1", "https://proxy/v1", "https://proxy/v1/v1/messages"},
      {"present but empty", "", "/v1/messages"},
  };
  for (const Case& c : cases) {
    // The expectation below sits on one line for all rows, so a failure could not be told apart
    // without the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anthropic_endpoint(config_with(c.base_url)), c.expected);
  }
}

// Turns headers into plain pairs, which std::vector can compare and gtest can print. Order and
// duplicates are kept, so the header rows check the sequence of the list as well as its content.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<base::HttpHeader>& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& header : h) out.emplace_back(header.name, header.value);
  return out;
}

// A value holding LF, CR, NUL or DEL makes its header drop out while the others are still built;
// tab and UTF-8 bytes pass. An extra header that matches a built-in name in any case replaces the
// value in place, under the built-in lower-case name. Other valid extras are appended after the
// three built-in ones.
TEST(AnthropicRequest, HeadersAreValidatedAndMergedCaseInsensitively) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // Empty and invalid keys differ: an empty one still sends x-api-key with an empty value, an
    // invalid one removes the header.
    std::string api_key;
    std::optional<std::map<std::string, std::string>> extra;
    Pairs expected;
  };
  // The extras sit in a std::map, which visits capitals before small letters: ANTHROPIC-Version,
  // X-Api-Key, anthropic-beta. The result still starts with x-api-key, because replacing a value
  // does not move it. The x-nul value states its length of 3, since a string built from the bare
  // literal would end at the NUL and become a valid "a".
  const Case cases[] = {
      {"plain",
       "sk-1",
       std::nullopt,
       {{"x-api-key", "sk-1"},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"}}},
      {"empty key is still sent",
       "",
       std::nullopt,
       {{"x-api-key", ""},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"}}},
      {"key with a line feed is left out",
       "sk\n1",
       std::nullopt,
       {{"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
      {"key with DEL is left out",
       "sk\x7f",
       std::nullopt,
       {{"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
      {"key with tab and UTF-8 passes",
       "a\tb\xC3\xA9",
       std::nullopt,
       {{"x-api-key", "a\tb\xC3\xA9"},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"}}},
      {"extra headers replace in any case and append",
       "k",
       std::map<std::string, std::string>{
           {"ANTHROPIC-Version", "2024-01-01"}, {"X-Api-Key", "other"}, {"anthropic-beta", "b1"}},
       {{"x-api-key", "other"},
        {"anthropic-version", "2024-01-01"},
        {"content-type", "application/json"},
        {"anthropic-beta", "b1"}}},
      {"invalid extra names and values are skipped",
       "k",
       std::map<std::string, std::string>{{"bad name", "v"},
                                          {"", "v"},
                                          {"x-ctl", "a\rb"},
                                          {"x-ok", ""},
                                          {"x-nul", std::string("a\0b", 3)}},
       {{"x-api-key", "k"},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"},
        {"x-ok", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderConfig config;
    config.api_key = c.api_key;
    config.extra_headers = c.extra;
    EXPECT_EQ(pairs(build_headers(config)), c.expected);
  }
}

// The smallest conversation the body rows start from. max_tokens is not set here, so the 8192 in
// the expected bodies is what applies when a row leaves it alone.
StreamOptions hello_options() {
  StreamOptions options;
  options.model = "model-x";
  options.messages = {Message::User{"hi"}};
  return options;
}

// With a thinking budget, max_tokens becomes the larger of its own value and the budget plus 4096,
// and temperature is left out. The sum has to be made in more than 32 bits: 4294967295 + 4096 is
// 4294971391, which would wrap to 4095 in an unsigned 32-bit integer.
TEST(AnthropicRequest, BodyMembers) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the row lambdas capture nothing. A lambda with a
    // capture would not convert to it, and the table would no longer compile.
    void (*edit)(StreamOptions&);
    std::string expected;
  };
  // No edit touches the history, so this member is the same in each row. It is spliced in between
  // max_tokens and model, its place in key order.
  const std::string messages = R"("messages":[{"content":"hi","role":"user"}])";
  // JSON has no notation for infinity, so the non-finite temperature is written as null; the
  // member itself stays in the body.
  const Case cases[] = {
      {"minimal", [](StreamOptions&) {},
       R"({"max_tokens":8192,)" + messages + R"(,"model":"model-x","stream":true})"},
      {"empty model is sent", [](StreamOptions& o) { o.model.clear(); },
       R"({"max_tokens":8192,)" + messages + R"(,"model":"","stream":true})"},
      {"empty system prompt, empty tools",
       [](StreamOptions& o) {
         // Set but empty is not the same as absent: the empty prompt is sent as an empty string,
         // while the empty tool list leaves the tools member out.
         o.system_prompt = "";
         o.tools = std::vector<ToolSchema>{};
       },
       R"({"max_tokens":8192,)" + messages + R"(,"model":"model-x","stream":true,"system":""})"},
      {"tools and temperature widened from float",
       [](StreamOptions& o) {
         o.tools = std::vector<ToolSchema>{{"read", "Reads", {{"type", "object"}}}};
         // 0.7 has no exact float. The nearest one, widened to double, prints as
         // 0.699999988079071, and that is what the body carries.
         o.temperature = 0.7f;
         o.max_tokens = 100;
       },
       R"({"max_tokens":100,)" + messages +
           R"(,"model":"model-x","stream":true,"temperature":0.699999988079071,)"
           R"("tools":[{"description":"Reads","input_schema":{"type":"object"},"name":"read"}]})"},
      {"non-finite temperature is null",
       [](StreamOptions& o) { o.temperature = std::numeric_limits<float>::infinity(); },
       R"({"max_tokens":8192,)" + messages +
           R"(,"model":"model-x","stream":true,"temperature":null})"},
      {"budget raises max_tokens and drops temperature",
       [](StreamOptions& o) {
         // 10000 + 4096 = 14096 is above 8192, so max_tokens is raised. In the next row 2000 +
         // 4096 = 6096 is below it, so 8192 stays.
         o.thinking_budget = 10000;
         // A finite value that would otherwise be sent, so its absence from the expected body is
         // the budget's doing.
         o.temperature = 0.5f;
       },
       R"({"max_tokens":14096,)" + messages +
           R"(,"model":"model-x","stream":true,"thinking":{"budget_tokens":10000,"type":"enabled"}})"},
      {"small budget keeps 8192", [](StreamOptions& o) { o.thinking_budget = 2000; },
       R"({"max_tokens":8192,)" + messages +
           R"(,"model":"model-x","stream":true,"thinking":{"budget_tokens":2000,"type":"enabled"}})"},
      {"max_tokens equal to budget + 4096 stays",
       [](StreamOptions& o) {
         // 1000 + 4096 = 5096 hits the boundary exactly: the max_tokens given below is already
         // large enough and goes out unchanged.
         o.thinking_budget = 1000;
         o.max_tokens = 5096;
       },
       R"({"max_tokens":5096,)" + messages +
           R"(,"model":"model-x","stream":true,"thinking":{"budget_tokens":1000,"type":"enabled"}})"},
      {"largest budget does not wrap", [](StreamOptions& o) { o.thinking_budget = 4294967295u; },
       R"({"max_tokens":4294971391,)" + messages +
           R"(,"model":"model-x","stream":true,"thinking":{"budget_tokens":4294967295,"type":"enabled"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edit works on new options. With a shared object, a budget set by one row would still
    // raise max_tokens in the next.
    StreamOptions options = hello_options();
    c.edit(options);
    EXPECT_EQ(base::dump_lossy(build_request_body(options)), c.expected);
  }
}

// Wire messages of histories around the rules for empty content and
// unanswered tool calls.
TEST(AnthropicRequest, WireMessagesLeaveOutEmptyContentAndAnswerEveryToolCall) {
  using UB = UserContentBlock;
  using CB = ContentBlock;
  // Taking UserContent lets a string and a block list go through the same helper. The two reach
  // the wire in different forms, as a JSON string and as a JSON array.
  auto user = [](UserContent content) { return Message(Message::User{std::move(content)}); };
  // The stop reason and the token counts appear in none of the expected texts: an assistant
  // message goes out with its role and content alone.
  auto assistant = [](std::vector<CB> blocks) {
    return Message(AssistantMessage{std::move(blocks), StopReason::kToolUse, TokenUsage{1, 2}});
  };
  // The inside of a synthetic result, without the opening brace and cut off before tool_use_id. In
  // key order content and is_error come first, so a row adds the brace in front and the call's id
  // behind.
  const std::string unanswered =
      R"("content":"Tool execution did not complete before the conversation ended.","is_error":true)";
  // The user message after a call starts with the accepted results in their given order, then an
  // error result for each unanswered call, then the other blocks. With calls a, b, c and results
  // c, x, b, c the wire shows c, b and a synthetic a. x answers no call and the second c comes too
  // late, so both are dropped.
  struct Case {
    const char* name;
    // Results are matched against calls in the message just before, and messages that are left out
    // do not count as being in between. That is why a blank user message does not separate a call
    // from its result, while a result repeated one message later is dropped.
    std::vector<Message> history;
    // Synthetic results need a user message to live in. If the next one holds a string, it becomes
    // a block list with the string as a text block at the end; if an assistant message follows or
    // the history stops, a new user message is inserted.
    std::string expected;
  };
  // Blank means whitespace only, and U+3000 and U+00A0 count as whitespace. Text with anything
  // else in it keeps its outer spaces, as "  x " does. Neighbours of a left-out message are not
  // merged: q and r stay two user messages in a row. An unsigned reasoning block does not keep its
  // message alive either.
  const Case cases[] = {
      {"blank texts and the messages they empty are left out",
       {user(""), user(" \n\t\u3000"), user(UserContent::Blocks{UB::Text{""}, UB::Text{"\u00a0"}}),
        assistant({CB::Text{""}, CB::Text{"\r\n"}}), user("  x "),
        assistant({CB::Text{" "}, CB::Text{"y"}})},
       R"([{"content":"  x ","role":"user"},{"content":[{"text":"y","type":"text"}],)"
       R"("role":"assistant"}])"},
      {"the reproduction: blank texts around a call and its result",
       {user("a"), assistant({CB::Text{"\n\n"}, CB::ToolUse{"tw", "write", json::object()}}),
        user(UserContent::Blocks{UB::ToolResult{"tw", "ok"}, UB::Text{"  "}}), user(""),
        assistant({CB::Text{" "}}), user("b")},
       R"([{"content":"a","role":"user"},)"
       R"({"content":[{"id":"tw","input":{},"name":"write","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"ok","tool_use_id":"tw","type":"tool_result"}],"role":"user"},)"
       R"({"content":"b","role":"user"}])"},
      {"a blank message between a call and its result does not count",
       {assistant({CB::ToolUse{"a", "f", json::object()}}), user(" "),
        user(UserContent::Blocks{UB::ToolResult{"a", "ok"}})},
       R"([{"content":[{"id":"a","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"ok","tool_use_id":"a","type":"tool_result"}],"role":"user"}])"},
      {"assistant left with no block is left out",
       {user("q"), assistant({CB::Thinking{"unsigned"}, CB::Text{""}}), user("r")},
       R"([{"content":"q","role":"user"},{"content":"r","role":"user"}])"},
      {"results first in their order, then the synthetic ones, then the rest",
       {assistant({CB::ToolUse{"a", "f", json::object()}, CB::ToolUse{"b", "g", json::object()},
                   CB::ToolUse{"c", "h", json::object()}}),
        user(UserContent::Blocks{UB::Text{"and"}, UB::ToolResult{"c", "third"},
                                 UB::Image{ImageSource{"base64", ImageMediaType::kPng, "P"}},
                                 UB::ToolResult{"x", "orphan"}, UB::ToolResult{"b", "done"},
                                 UB::ToolResult{"c", "again"}})},
       R"([{"content":[{"id":"a","input":{},"name":"f","type":"tool_use"},)"
       R"({"id":"b","input":{},"name":"g","type":"tool_use"},)"
       R"({"id":"c","input":{},"name":"h","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"third","tool_use_id":"c","type":"tool_result"},)"
       R"({"content":"done","tool_use_id":"b","type":"tool_result"},)"
       R"({)" +
           unanswered +
           R"(,"tool_use_id":"a","type":"tool_result"},)"
           R"({"text":"and","type":"text"},)"
           R"({"source":{"data":"P","media_type":"image/png","type":"base64"},"type":"image"}],)"
           R"("role":"user"}])"},
      {"results that answer no call of the message just before are left out",
       {user(UserContent::Blocks{UB::ToolResult{"a", "before any call"}, UB::Text{"q"}}),
        assistant({CB::ToolUse{"a", "f", json::object()}}),
        user(UserContent::Blocks{UB::ToolResult{"a", "ok"}}),
        user(UserContent::Blocks{UB::ToolResult{"a", "late again"}})},
       R"([{"content":[{"text":"q","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"a","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"ok","tool_use_id":"a","type":"tool_result"}],"role":"user"}])"},
      {"next user message is a string",
       {assistant({CB::ToolUse{"a", "f", json::object()}}), user("go on")},
       R"([{"content":[{"id":"a","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{)" +
           unanswered +
           R"(,"tool_use_id":"a","type":"tool_result"},)"
           R"({"text":"go on","type":"text"}],"role":"user"}])"},
      {"next message is an assistant; a left-out one in between does not count",
       {assistant({CB::ToolUse{"a", "f", json::object()}}), assistant({CB::Text{""}}),
        assistant({CB::Text{"next"}})},
       R"([{"content":[{"id":"a","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{)" +
           unanswered +
           R"(,"tool_use_id":"a","type":"tool_result"}],"role":"user"},)"
           R"({"content":[{"text":"next","type":"text"}],"role":"assistant"}])"},
      {"history ends with calls",
       {user("q"), assistant({CB::Text{"t"}, CB::ToolUse{"a", "f", {{"k", 1}}}})},
       R"([{"content":"q","role":"user"},)"
       R"({"content":[{"text":"t","type":"text"},)"
       R"({"id":"a","input":{"k":1},"name":"f","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{)" +
           unanswered + R"(,"tool_use_id":"a","type":"tool_result"}],"role":"user"}])"},
      {"answered calls get nothing added",
       {assistant({CB::ToolUse{"a", "f", json::object()}}),
        user(UserContent::Blocks{UB::ToolResult{"a", "ok", true}})},
       R"([{"content":[{"id":"a","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"ok","is_error":true,"tool_use_id":"a","type":"tool_result"}],)"
       R"("role":"user"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::dump_lossy(anthropic_wire_messages(c.history)), c.expected);
  }
}

// An error result needs content: the API refuses one without.
TEST(AnthropicRequest, ErrorResultsWithoutContentGetAText) {
  using UB = UserContentBlock;
  const ImageSource png{"base64", ImageMediaType::kPng, "P"};
  struct Case {
    const char* name;
    ToolResultContent content;
    // Decides whether the fallback text applies: a failed result without content gets it, a
    // successful one goes out with its empty string.
    bool is_error;
    std::string expected;  // the result's wire content
  };
  // Blank text blocks are removed first and emptiness is judged afterwards. A blank text beside an
  // image leaves the image, while a list with one empty text ends up like an empty list. The
  // fallback is then a plain string, even where the content was a block list.
  const Case cases[] = {
      {"empty string", "", true, R"("Tool execution failed")"},
      {"blank string", " \n", true, R"("Tool execution failed")"},
      {"one empty text block", ToolResultContent::Blocks{ToolResultBlock::Text{""}}, true,
       R"("Tool execution failed")"},
      {"no block", ToolResultContent::Blocks{}, true, R"("Tool execution failed")"},
      {"an image is content",
       ToolResultContent::Blocks{ToolResultBlock::Text{" "}, ToolResultBlock::Image{png}}, true,
       R"([{"source":{"data":"P","media_type":"image/png","type":"base64"},"type":"image"}])"},
      {"text kept", "boom", true, R"("boom")"},
      {"a successful result may be empty", "", false, R"("")"},
      {"blank blocks of a successful result are left out",
       ToolResultContent::Blocks{ToolResultBlock::Text{"\t"}, ToolResultBlock::Text{"x"}}, false,
       R"([{"text":"x","type":"text"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call has to come first: a result that answers no call in the message before it is
    // dropped, and the row's result would not reach the wire.
    const std::vector<Message> history = {
        AssistantMessage{{ContentBlock::ToolUse{"a", "f", json::object()}}},
        Message::User{UserContent::Blocks{UB::ToolResult{"a", c.content, c.is_error}}}};
    const json wire = anthropic_wire_messages(history);
    // Has to end the test on failure, because indexing a const json array with [1] does not check
    // the range.
    ASSERT_EQ(wire.size(), 2u) << wire.dump();
    const json& result = wire[1].at("content").at(0);
    EXPECT_EQ(base::dump_lossy(result.at("content")), c.expected);
    // The member is left out for a success; it is not sent as false.
    EXPECT_EQ(result.contains("is_error"), c.is_error);
  }
}

}  // namespace anthropic_request_test
}  // namespace tessaron::ai
