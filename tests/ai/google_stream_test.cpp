/*
 * Checks the two stages that turn a reply's payloads into a message. The decoder makes one JSON
 * text into a typed chunk, or an error text with a position. The state then applies chunks in
 * order, appends the stream events of each to a vector, gathers the content blocks and at the end
 * gives up the finished message. feed joins the two stages, while the test of the block bound
 * calls them one by one.
 */
#include "ai/google_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/stream_event_text.h"

namespace tessaron::ai {
namespace google_stream_test {

using nlohmann::json;
using CB = ContentBlock;

// A record may come as an object or as an array of its members in declared order. In the
// positional text the six opening brackets are chunk, candidate list, candidate, content, part
// list and part. Members the records do not declare, such as safetyRatings, are skipped.
TEST(DecodeGeminiChunk, ReadsObjectAndPositionalForms) {
  auto text = decode_gemini_chunk(
      R"({"candidates": [{"content": {"parts": [{"text": "Hello"}],"role": "model"},)"
      R"("finishReason": "STOP","index": 0,"safetyRatings": []}],"usageMetadata": )"
      R"({"promptTokenCount": 8,"candidatesTokenCount": 2,"totalTokenCount": 10},)"
      R"("modelVersion": "gemini-2.5-flash","responseId": "abc"})");
  ASSERT_TRUE(text) << text.error();
  GeminiStreamChunk expected{
      std::vector<GeminiCandidate>{{GeminiContent{std::vector<GeminiPart>{{"Hello"}}}, "STOP"}},
      GeminiUsage{8, 2}};
  EXPECT_EQ(*text, expected);

  // The same chunk with each record written as an array of its members.
  auto positional = decode_gemini_chunk(R"([[[[[["Hello"]]],"STOP"]],[8,2]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, expected);

  // A part array of two members (no signature) and one of three.
  auto call = decode_gemini_chunk(
      R"({"candidates":[{"content":{"parts":[[null,["f",{"a":1}]],[null,["g"],"sig"]]}}]})");
  ASSERT_TRUE(call) << call.error();
  const auto& parts = *(*call->candidates)[0].content->parts;
  ASSERT_EQ(parts.size(), 2u);
  // Trailing members may be left off an array: this part has no signature, and ["g"] in the next
  // has no args, which then read as null.
  EXPECT_EQ(parts[0], (GeminiPart{std::nullopt, GeminiFunctionCall{"f", {{"a", 1}}}}));
  EXPECT_EQ(parts[1], (GeminiPart{std::nullopt, GeminiFunctionCall{"g", nullptr}, "sig"}));

  auto signed_call = decode_gemini_chunk(
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":null},)"
      R"("thoughtSignature":"CiQB"}]}}]})");
  ASSERT_TRUE(signed_call) << signed_call.error();
  EXPECT_EQ((*(*signed_call->candidates)[0].content->parts)[0],
            (GeminiPart{std::nullopt, GeminiFunctionCall{"f", nullptr}, "CiQB"}));

  // A null member reads as an absent one, and an unknown member is skipped whatever its shape, so
  // the result equals a default chunk.
  auto nulls = decode_gemini_chunk(R"({"candidates":null,"usageMetadata":null,"x":[1,{}]})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, GeminiStreamChunk{});
}

TEST(DecodeGeminiChunk, RefusesMalformedChunks) {
  struct Case {
    const char* name;
    const char* data;
    const char* error_start;
  };
  // The name is required in both forms, unlike args. Counts must fit 32 bits: 4294967296 is one
  // past the largest, 4294967295. A repeated member is refused even when both values are empty
  // objects.
  const Case cases[] = {
      {"call without name",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})",
       "missing field `name`"},
      {"call without name, positional", R"({"candidates":[{"content":{"parts":[[null,[]]]}}]})",
       "invalid length 0, expected struct GeminiFunctionCall with 2 elements"},
      {"too many elements", R"({"usageMetadata":[1,2,3]})",
       "invalid length 3, expected fewer elements in array"},
      {"repeated declared member", R"({"candidates":[{"finishReason":"A","finishReason":"B"}]})",
       "duplicate field `finishReason`"},
      {"repeated top-level member", R"({"usageMetadata":{},"usageMetadata":{}})",
       "duplicate field `usageMetadata`"},
      {"negative count", R"({"usageMetadata":{"promptTokenCount":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"fractional count", R"({"usageMetadata":{"candidatesTokenCount":2.5}})",
       "invalid type: floating point `2.5`, expected u32"},
      {"count beyond 32 bits", R"({"usageMetadata":{"promptTokenCount":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"text not a string", R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})",
       "invalid type: integer `1`, expected a string"},
      {"scalar chunk", R"("hello")",
       "invalid type: string \"hello\", expected struct GeminiStreamChunk"},
      {"not JSON", R"({"candidates":)", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    auto chunk = decode_gemini_chunk(c.data);
    ASSERT_FALSE(chunk) << c.name;
    EXPECT_EQ(chunk.error().rfind(c.error_start, 0), 0u) << c.name << ": " << chunk.error();
    EXPECT_NE(chunk.error().find(" at line 1 column "), std::string::npos) << chunk.error();
  }
}

// Writes each value out as JSON and decodes it again, so the state sees what the decoder yields. A
// chunk that fails to decode is reported and passed over, and the rest still run.
std::vector<std::string> feed(GeminiStreamState& state, const std::vector<json>& chunks) {
  std::vector<std::string> described;
  for (const json& data : chunks) {
    auto chunk = decode_gemini_chunk(data.dump());
    // GoogleTest evaluates the streamed text only on failure, so error() is not called on a
    // decoded chunk.
    EXPECT_TRUE(chunk) << data.dump() << ": " << chunk.error();
    if (!chunk) continue;
    std::vector<StreamEvent> events;
    state.process_chunk(std::move(*chunk), events);
    for (const StreamEvent& e : events) described.push_back(describe(e));
  }
  return described;
}

json parts(const json& list, const json& finish = nullptr) {
  json candidate = {{"content", {{"parts", list}, {"role", "model"}}}};
  if (!finish.is_null()) candidate["finishReason"] = finish;
  return {{"candidates", {candidate}}};
}

TEST(GeminiStreamState, AppliesChunksInOrder) {
  struct Case {
    const char* name;
    std::vector<json> chunks;
    std::vector<std::string> events;
    AssistantMessage message;
  };
  // Calls are numbered across the chunks of a reply. Within a part the text event comes before the
  // call's, even when the JSON lists them the other way round. An empty text still gives an event
  // and a block, and an empty signature gives the same block as none. Usage is replaced as a pair:
  // 5 and 3, then 6 alone, ends as 6 and 0. Finish reasons match exactly: "max_tokens" in lower
  // case ends as kEndTurn.
  const Case cases[] = {
      {"two text chunks join",
       {parts({{{"text", "Hel"}}}), parts({{{"text", "lo"}}}, "STOP")},
       {"text Hel", "text lo"},
       AssistantMessage{{CB::Text{"Hello"}}, StopReason::kEndTurn}},
      {"text, call, text give three blocks; the signature is kept; never tool_use",
       {parts({{{"text", "Let me look."}},
               {{"functionCall", {{"name", "read"}, {"args", {{"path", "a"}}}}},
                {"thoughtSignature", "CiQB"}}}),
        parts({{{"text", "Done"}}}, "STOP")},
       {"text Let me look.", "call gemini_call_1", "use gemini_call_1 read",
        "input gemini_call_1 {\"path\":\"a\"}", "text Done"},
       AssistantMessage{
           {CB::Text{"Let me look."}, CB::ToolUse{"gemini_call_1", "read", {{"path", "a"}}, "CiQB"},
            CB::Text{"Done"}},
           StopReason::kEndTurn}},
      {"calls are numbered; absent args are null; a part's text comes before its call",
       {parts({{{"functionCall", {{"name", "a"}}}}}),
        parts({{{"functionCall", {{"name", "b"}, {"args", {{"z", 1}, {"y", 2}}}}},
                {"text", ""},
                {"thoughtSignature", ""}}})},
       {"call gemini_call_1", "use gemini_call_1 a", "input gemini_call_1 null", "text ",
        "call gemini_call_2", "use gemini_call_2 b", "input gemini_call_2 {\"y\":2,\"z\":1}"},
       AssistantMessage{{CB::ToolUse{"gemini_call_1", "a", nullptr}, CB::Text{""},
                         CB::ToolUse{"gemini_call_2", "b", {{"y", 2}, {"z", 1}}}}}},
      {"only the first candidate counts",
       {{{"candidates",
          {{{"content", {{"parts", {{{"text", "one"}}}}}}, {"finishReason", "MAX_TOKENS"}},
           {{"content", {{"parts", {{{"text", "two"}}}}}}, {"finishReason", "STOP"}}}}}},
       {"text one"},
       AssistantMessage{{CB::Text{"one"}}, StopReason::kMaxTokens}},
      {"usage replaces both counts; a missing one is 0",
       {{{"usageMetadata", {{"promptTokenCount", 5}, {"candidatesTokenCount", 3}}}},
        {{"usageMetadata", {{"promptTokenCount", 6}}}},
        parts(json::array(), "max_tokens")},
       {},
       AssistantMessage{{}, StopReason::kEndTurn, TokenUsage{6, 0}}},
      {"a part with neither member adds nothing",
       {parts({{{"inlineData", {{"data", "x"}}}}}), {{"candidates", json::array()}}},
       {},
       AssistantMessage{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeminiStreamState state;
    EXPECT_EQ(feed(state, c.chunks), c.events);
    AssistantMessage expected = c.message;
    // The finished message holds a usage even when no chunk carried one, so the cases may leave it
    // out.
    if (!expected.usage) expected.usage = TokenUsage{};
    AssistantMessage got = std::move(state).into_message();
    EXPECT_TRUE(got == expected) << to_json(got).dump();
  }
}

// A reply holds at most kMaxReplyBlocks blocks, a text after a call counted
// as one more; a chunk that would add one past the bound is refused whole,
// and text that joins the block at the back still applies.
TEST(GeminiStreamState, BoundsTheBlocksOfOneReply) {
  const json call = {{"functionCall", {{"name", "f"}}}};
  const json text = {{"text", "t"}};
  const std::string past = " of a chunk: a reply holds at most 16384 content blocks";
  struct Case {
    const char* name;
    json parts;         // of the chunk after kMaxReplyBlocks - 2 blocks, a call last
    std::string error;  // "" when the chunk applies
  };
  // Counting starts at 16382. Two calls bring it to 16384, so the third, part 2, is refused; a
  // text, a call and a text also make three blocks. Two texts in a row join, so with a call they
  // add two and fit.
  const Case cases[] = {
      {"a call and a text reach the bound", {call, text}, ""},
      {"texts in a row are one block", {text, text, call}, ""},
      {"a third call is past it", {call, call, call}, "part 2" + past},
      {"a text after the second call is past it", {text, call, text}, "part 2" + past},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeminiStreamState state;
    // Filled directly, which leaves call_count at 0; the call at the back makes a first text open
    // a new block.
    state.blocks.assign(kMaxReplyBlocks - 2, CB::ToolUse{"c", "f", nullptr});
    auto chunk = *decode_gemini_chunk(parts(c.parts).dump());
    const auto bounded = state.within_bounds(chunk);
    EXPECT_EQ(bounded ? "" : bounded.error(), c.error);
    std::vector<StreamEvent> events;
    // process_chunk keeps the bound itself: it is called here even after within_bounds has refused
    // the chunk.
    state.process_chunk(std::move(chunk), events);
    if (!c.error.empty()) {
      // Parts 0 and 1 would have fitted, yet they leave no event, no block and no call number.
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(state.blocks.size(), kMaxReplyBlocks - 2);
      EXPECT_EQ(state.call_count, 0u);
      continue;
    }
    ASSERT_EQ(state.blocks.size(), kMaxReplyBlocks);
    const bool text_at_back = std::holds_alternative<CB::Text>(state.blocks.back().value);
    // Text joins a text block at the back; after a call it would be one more.
    const auto more = state.within_bounds(*decode_gemini_chunk(parts(json::array({text})).dump()));
    // With 16384 blocks a further text still fits behind a text, as after {call, text}, and is one
    // too many behind a call, as after {text, text, call}.
    EXPECT_EQ(more ? "" : more.error(), text_at_back ? "" : "part 0" + past);
    EXPECT_FALSE(state.within_bounds(*decode_gemini_chunk(parts(json::array({call})).dump())));
  }
}

// Texts past the size where they are gathered in blocks come out whole, each
// in its block on its side of a call.
TEST(GeminiStreamState, LongTextsAroundACallComeOutWhole) {
  // Each side comes to 78,890 bytes: 6 characters plus the digits of i, over 8000 pieces.
  std::vector<json> chunks;
  std::string before;
  std::string after;
  for (int i = 0; i < 8000; ++i) {
    const std::string piece = "word " + std::to_string(i) + " ";
    before += piece;
    chunks.push_back(parts({{{"text", piece}}}));
  }
  chunks.push_back(parts({{{"functionCall", {{"name", "read"}}}}}));
  for (int i = 0; i < 8000; ++i) {
    const std::string piece = "more " + std::to_string(i) + " ";
    after += piece;
    chunks.push_back(parts({{{"text", piece}}}));
  }
  GeminiStreamState state;
  (void)feed(state, chunks);
  const AssistantMessage message = std::move(state).into_message();
  ASSERT_EQ(message.content.size(), 3u);
  // EXPECT_TRUE on == keeps a failure from printing both long texts.
  EXPECT_TRUE(std::get<CB::Text>(message.content[0].value).text == before);
  EXPECT_EQ(std::get<CB::ToolUse>(message.content[1].value).name, "read");
  EXPECT_TRUE(std::get<CB::Text>(message.content[2].value).text == after);
}

}  // namespace google_stream_test
}  // namespace tessaron::ai
