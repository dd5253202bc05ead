/*
 * Feeds Anthropic streaming payloads through the decoder and StreamState and checks both results:
 * the events yielded along the way and the assistant message put together at the end. For each
 * payload the order is decode, check, process_event, with finish once after the last one.
 * StreamState keeps the blocks so far in content and the pieces of tool arguments in tool_inputs,
 * so what an event does depends on the ones before it. After the table of event kinds come the
 * limits: how far a start may skip ahead, how many blocks one message may hold, and texts of many
 * thousand pieces.
 */
#include "ai/anthropic_stream_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/stream_event_text.h"

namespace tessaron::ai {
namespace anthropic_stream_state_test {

using nlohmann::json;
using Block = ContentBlock;

// The two sides can differ: a text delta for an index without a block shows up in events but
// leaves no trace in message, and a signature does the reverse.
struct Outcome {
  std::vector<std::string> events;
  AssistantMessage message;
};

// Decodes each payload, applies it, and describes what was yielded.
Outcome run(const std::vector<std::string>& payloads) {
  // One state lasts for the whole run, since blocks and tool arguments build up over several
  // payloads.
  StreamState state;
  Outcome outcome;
  for (const std::string& payload : payloads) {
    auto event = decode_anthropic_event(payload);
    // gtest evaluates the streamed part only when the expectation fails, so error() is not called
    // on an event that was decoded.
    EXPECT_TRUE(event) << payload << ": " << event.error();
    if (!event) continue;
    // New for each payload, so the loop below describes an event once and not again with the next
    // payload. The check has to come before process_event, which is handed the event by move.
    std::vector<StreamEvent> out;
    EXPECT_TRUE(state.check(*event)) << payload;
    state.process_event(std::move(*event), out);
    for (const auto& e : out) outcome.events.push_back(describe(e));
  }
  outcome.message = state.finish();
  return outcome;
}

// The block is pasted in as raw JSON, so callers must pass a complete object. The index is an int;
// the tests that need 4294967295 write their payload out by hand.
std::string start(int index, std::string_view block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + std::string(block) + "}";
}
// The value goes through json's dump, which adds the quotes and escapes what is inside. Pieces of
// tool arguments need this: {"path": holds quotes that would otherwise end the string early. The
// type and member names are pasted in as they are.
std::string delta(int index, std::string_view type, std::string_view member,
                  std::string_view value) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":")" + std::string(type) + R"(",")" + std::string(member) + R"(":)" +
         json(std::string(value)).dump() + "}}";
}
std::string stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}

// The stop reason in the message comes from the last message_delta, so stop_sequence followed by
// tool_use gives kToolUse. Usage is gathered from two places: input 9 and cache creation 3 from
// message_start, output 4 from message_delta.
TEST(AnthropicStreamState, AppliesEventsAsTheTableSays) {
  // Has no input member, so the arguments in the assembled block can come from the fragments
  // alone.
  const std::string tool = R"({"type":"tool_use","id":"t1","name":"read"})";
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    // A tool start yields two events, "call" with the id and "use" with id and name, and each
    // fragment yields "input" with its raw text. An id or name missing from the payload is
    // described as empty, which explains the double spaces.
    std::vector<std::string> events;
    AssistantMessage message;
  };
  // Tool arguments are parsed at the stop, from all fragments joined: {"path": and "a.txt"} are
  // not valid JSON apart. Without fragments the start's own input stays, and text that does not
  // parse leaves an empty object. A start at index 2 with nothing before it fills 0 and 1 with
  // empty text blocks, so later indexes still match positions. A delta whose kind does not fit its
  // block is still yielded but not stored, and an empty signature removes an earlier one.
  const Case cases[] = {
      {"usage from message_start and message_delta",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":9,
           "cache_creation_input_tokens":3}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":4}})"},
       {},
       {{}, StopReason::kMaxTokens, TokenUsage{9, 4, 3, std::nullopt}}},
      {"no message_delta: no stop reason, usage 0/0",
       {R"({"type":"message_start","message":{}})", start(0, R"({"type":"text"})"),
        delta(0, "text_delta", "text", "Hi")},
       {"text Hi"},
       {{Block::Text{"Hi"}}, std::nullopt, TokenUsage{}}},
      {"refusal and other stop reasons give end_turn",
       {R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"},
       {},
       {{}, StopReason::kEndTurn, TokenUsage{}}},
      {"stop_sequence and tool_use",
       {R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"},
       {},
       {{}, StopReason::kToolUse, TokenUsage{}}},
      {"fragments assembled and read once at the stop",
       {start(0, tool), delta(0, "input_json_delta", "partial_json", "{\"path\":"),
        delta(0, "input_json_delta", "partial_json", " \"a.txt\"} "), stop(0)},
       {"call t1", "use t1 read", "input t1 {\"path\":", "input t1  \"a.txt\"} "},
       {{Block::ToolUse{"t1", "read", {{"path", "a.txt"}}}}, std::nullopt, TokenUsage{}}},
      {"no fragments keep the start's input",
       {start(0, R"({"type":"tool_use","id":"t1","name":"read","input":{"k":1}})"), stop(0)},
       {"call t1", "use t1 read"},
       {{Block::ToolUse{"t1", "read", {{"k", 1}}}}, std::nullopt, TokenUsage{}}},
      {"invalid argument text keeps an empty object",
       {start(0, R"({"type":"tool_use"})"), delta(0, "input_json_delta", "partial_json", "{\"a\""),
        stop(0)},
       {"call ", "use  ", "input  {\"a\""},
       {{Block::ToolUse{"", "", json::object()}}, std::nullopt, TokenUsage{}}},
      {"deltas for an unnamed index are yielded but kept nowhere",
       {delta(3, "text_delta", "text", "lost"), delta(3, "thinking_delta", "thinking", "hmm"),
        delta(3, "input_json_delta", "partial_json", "{}"), stop(3)},
       {"text lost", "thinking hmm", "input  {}"},
       {{}, std::nullopt, TokenUsage{}}},
      {"a delta of the other kind is not appended",
       {start(0, R"({"type":"thinking"})"), delta(0, "text_delta", "text", "x"),
        delta(0, "thinking_delta", "thinking", "y")},
       {"text x", "thinking y"},
       {{Block::Thinking{"y"}}, std::nullopt, TokenUsage{}}},
      {"first start at index 2 leaves two empty text blocks",
       {start(2, R"({"type":"text"})"), delta(2, "text_delta", "text", "z")},
       {"text z"},
       {{Block::Text{}, Block::Text{}, Block::Text{"z"}}, std::nullopt, TokenUsage{}}},
      {"redacted_thinking and unknown kinds make no block",
       {start(0, R"({"type":"redacted_thinking","data":"abc"})"),
        start(0, R"({"type":"server_tool_use"})")},
       {},
       {{}, std::nullopt, TokenUsage{}}},
      {"signature_delta signs the reasoning block and yields nothing",
       {start(0, R"({"type":"thinking"})"), delta(0, "thinking_delta", "thinking", "t"),
        delta(0, "signature_delta", "signature", "sig"), stop(0)},
       {"thinking t"},
       {{Block::Thinking{"t", "sig"}}, std::nullopt, TokenUsage{}}},
      {"an empty signature counts as none",
       {start(0, R"({"type":"thinking"})"), delta(0, "signature_delta", "signature", "sig"),
        delta(0, "signature_delta", "signature", "")},
       {},
       {{Block::Thinking{""}}, std::nullopt, TokenUsage{}}},
      {"a signature for another block kind is dropped",
       {start(0, R"({"type":"text"})"), delta(0, "signature_delta", "signature", "sig")},
       {},
       {{Block::Text{}}, std::nullopt, TokenUsage{}}},
      {"delta without its member and delta of unknown kind",
       {start(0, R"({"type":"text"})"), R"({"type":"content_block_delta","index":0,
         "delta":{"type":"text_delta"}})",
        delta(0, "citations_delta", "text", "c")},
       {},
       {{Block::Text{}}, std::nullopt, TokenUsage{}}},
      {"error events yield stream errors",
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
        R"({"type":"error","error":{}})", R"({"type":"ping"})", R"({"type":"message_stop"})"},
       {"error Stream error: Overloaded", "error Stream error: Unknown error"},
       {{}, std::nullopt, TokenUsage{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = run(c.payloads);
    EXPECT_EQ(outcome.events, c.events);
    // Compared through EXPECT_TRUE, with the message streamed as JSON so that a failure shows what
    // was assembled.
    EXPECT_TRUE(outcome.message == c.message) << to_json(outcome.message).dump();
  }
}

TEST(AnthropicStreamState, RefusesABlockIndexFarPastTheEnd) {
  StreamState state;
  std::vector<StreamEvent> out;
  state.process_event(*decode_anthropic_event(start(0, R"({"type":"text"})")), out);

  // One block held: index 1 + 4096 is the farthest accepted.
  const AnthropicEvent far = *decode_anthropic_event(start(4098, R"({"type":"tool_use"})"));
  // The block count is 1, so the limit is 1 + 4096 = 4097 and index 4098 is one too far.
  auto refused = state.check(far);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid value: integer `4098`, expected a block index at most 4096 past the current "
            "block count 1");
  // Processed in spite of the refusal, to show that process_event holds the limit itself: no
  // event, no new block and, although this is a tool start, no entry in tool_inputs.
  state.process_event(far, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state.content.size(), 1u);
  EXPECT_TRUE(state.tool_inputs.empty());

  const AnthropicEvent farthest = *decode_anthropic_event(start(4097, R"({"type":"text"})"));
  EXPECT_TRUE(state.check(farthest));
  state.process_event(farthest, out);
  // Index 0 was there, 1 to 4096 are filled in and 4097 is the new block, which makes 4098.
  EXPECT_EQ(state.content.size(), 4098u);

  // Other events never add blocks, whatever their index.
  const AnthropicEvent delta_far = *decode_anthropic_event(
      R"({"type":"content_block_delta","index":4294967295,"delta":{"type":"text_delta","text":"x"}})");
  // The distance limit concerns starts. A delta at the largest 32-bit index passes, because it
  // yields its text without making room for a block.
  EXPECT_TRUE(state.check(delta_far));
  // Empties what the start before may have left, so the size below counts the delta's events
  // alone.
  out.clear();
  state.process_event(delta_far, out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(state.content.size(), 4098u);
}

// A message holds at most kMaxReplyBlocks blocks, reached here in the
// largest steps a start may take; a start past the last index is refused,
// whatever the gap, and changes nothing.
TEST(AnthropicStreamState, BoundsTheBlocksOfOneMessage) {
  StreamState state;
  std::vector<StreamEvent> out;
  // Each index lies 4095 past the count held at that moment: 0 + 4095 makes 4096 blocks, 4096 +
  // 4095 = 8191 makes 8192, and so on up to 16384.
  for (const int index : {4095, 8191, 12287, 16383}) {
    const AnthropicEvent event = *decode_anthropic_event(start(index, R"({"type":"tool_use"})"));
    ASSERT_TRUE(state.within_bounds(event)) << index;
    ASSERT_TRUE(state.check(event)) << index;
    state.process_event(event, out);
  }
  EXPECT_EQ(state.content.size(), kMaxReplyBlocks);
  // Just four tool starts were sent, yet the size equals that of content: tool_inputs is extended
  // over the gaps as well.
  EXPECT_EQ(state.tool_inputs.size(), kMaxReplyBlocks);

  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // Index 16384 lies right behind the last block, no distance at all, so it is the total that
  // refuses it. The largest index shows that the same message appears however wide the gap is.
  const Case cases[] = {
      {"the next index", start(16384, R"({"type":"text"})"),
       "content_block_start at index 16384: a reply holds at most 16384 content blocks"},
      {"the largest index",
       R"({"type":"content_block_start","index":4294967295,"content_block":{"type":"tool_use"}})",
       "content_block_start at index 4294967295: a reply holds at most 16384 content blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnthropicEvent event = *decode_anthropic_event(c.payload);
    const auto bounded = state.within_bounds(event);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), c.error);
    out.clear();
    // As with the distance limit, process_event is called after the refusal and must leave the
    // full message as it was.
    state.process_event(event, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(state.content.size(), kMaxReplyBlocks);
  }
  // Blocks inside the bound are still replaced and written to.
  const AnthropicEvent last = *decode_anthropic_event(start(16383, R"({"type":"text"})"));
  EXPECT_TRUE(state.within_bounds(last));
  // A start at an index already held replaces the block there, here a tool call with a text, so
  // the count stays at the bound and the delta that follows finds a text block to append to.
  state.process_event(last, out);
  state.process_event(*decode_anthropic_event(delta(16383, "text_delta", "text", "end")), out);
  const AssistantMessage message = state.finish();
  ASSERT_EQ(message.content.size(), kMaxReplyBlocks);
  EXPECT_EQ(message.content.back(), Block(Block::Text{"end"}));
}

// Texts past the size where they are gathered in blocks come out whole: a
// long text and reasoning, a text block started again at its index (its
// earlier text forgotten), a gap block that takes text, and long tool input.
TEST(AnthropicStreamState, LongTextsComeOutWhole) {
  std::vector<std::string> payloads = {start(0, R"({"type":"text"})"),
                                       start(1, R"({"type":"thinking"})")};
  std::string text;
  std::string thinking;
  for (int i = 0; i < 10000; ++i) {
    const std::string piece = "part " + std::to_string(i) + " \u00e9\n";
    text += piece;
    payloads.push_back(delta(0, "text_delta", "text", piece));
    // Every third piece also goes to the reasoning block, 3334 in all, so the two blocks grow in
    // turns and their texts must be kept apart. The text block alone reaches 128890 bytes.
    if (i % 3 == 0) {
      thinking += piece;
      payloads.push_back(delta(1, "thinking_delta", "thinking", piece));
    }
  }
  payloads.push_back(start(2, R"({"type":"text"})"));
  // 75000 bytes that must be gone afterwards: the second start at index 2 has to drop what was
  // gathered as well as the block.
  for (int i = 0; i < 15000; ++i) payloads.push_back(delta(2, "text_delta", "text", "gone "));
  payloads.push_back(start(2, R"({"type":"text"})"));
  payloads.push_back(delta(2, "text_delta", "text", "kept"));
  // Blocks 0 to 2 exist, so starting at 4 creates index 3 as an empty text block, and the next
  // delta writes into it.
  payloads.push_back(start(4, R"({"type":"tool_use","id":"t","name":"write"})"));
  payloads.push_back(delta(3, "text_delta", "text", "in the gap"));
  // Opens a JSON string that the pieces continue and the last fragment closes. The pieces hold no
  // quotes, backslashes or control characters, so joining them gives valid JSON without escaping.
  std::string input = R"({"content":")";
  payloads.push_back(delta(4, "input_json_delta", "partial_json", input));
  for (int i = 0; i < 10000; ++i) {
    const std::string piece = "line " + std::to_string(i) + ";";
    input += piece;
    payloads.push_back(delta(4, "input_json_delta", "partial_json", piece));
  }
  payloads.push_back(delta(4, "input_json_delta", "partial_json", R"("})"));
  input += R"("})";
  // Without the stop the joined fragments would not be parsed, and the comparison of the tool
  // input at the end would fail.
  payloads.push_back(stop(4));
  const Outcome outcome = run(payloads);
  const auto& content = outcome.message.content;
  ASSERT_EQ(content.size(), 5u);
  // Written with == inside EXPECT_TRUE so that a mismatch does not print both long texts. std::get
  // also checks the kind of the block, as it throws for any other alternative.
  EXPECT_TRUE(std::get<Block::Text>(content[0].value).text == text);
  EXPECT_TRUE(std::get<Block::Thinking>(content[1].value).thinking == thinking);
  EXPECT_EQ(std::get<Block::Text>(content[2].value).text, "kept");
  EXPECT_EQ(std::get<Block::Text>(content[3].value).text, "in the gap");
  EXPECT_EQ(std::get<Block::ToolUse>(content[4].value).input, json::parse(input));
}

}  // namespace anthropic_stream_state_test
}  // namespace tessaron::ai
