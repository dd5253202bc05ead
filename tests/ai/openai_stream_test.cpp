/*
 * Follows one streamed reply from the JSON text of its chunks to a finished message.
 * `decode_openai_chunk` gives a typed chunk or an error with a position; `OpenAIStreamState`
 * applies chunks one at a time, pushing events while it gathers text, reasoning and tool
 * arguments. `into_message` consumes the state and settles the order of the blocks, so it comes
 * after the last chunk. Small builders make one chunk each, and `feed` sends them through decoder
 * and state together. Each chunk builds on what earlier ones left, so their order is part of what
 * is expected.
 */
#include "ai/openai_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/stream_event_text.h"

namespace tessaron::ai {
namespace openai_stream_test {

using nlohmann::json;
using CB = ContentBlock;

// Members the chunk type has no place for, such as `id`, `logprobs` or `total_tokens`, are passed
// over instead of refused, so extra fields from a server do not break decoding.
TEST(DecodeOpenAIChunk, ReadsTheDocumentedShapes) {
  auto text = decode_openai_chunk(
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1694268190,)"
      R"("model":"gpt-x","system_fingerprint":"fp_1","choices":[{"index":0,"delta":)"
      R"({"role":"assistant","content":"Hello","refusal":null},"logprobs":null,)"
      R"("finish_reason":null}],"usage":null})");
  ASSERT_TRUE(text) << text.error();
  ASSERT_EQ(text->choices.size(), 1u);
  EXPECT_EQ(text->choices[0].delta.content, "Hello");
  // A JSON null reads as absent here and for `usage`; `choices` and `delta` refuse null, as the
  // malformed cases show.
  EXPECT_FALSE(text->choices[0].finish_reason);
  EXPECT_FALSE(text->usage);

  auto tool = decode_openai_chunk(
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_abc","type":)"
      R"("function","function":{"name":"get_weather","arguments":""}}]}}]})");
  ASSERT_TRUE(tool) << tool.error();
  const auto& calls = *tool->choices[0].delta.tool_calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (OpenAIToolCallDelta{1, "call_abc", OpenAIFunctionDelta{"get_weather", ""}}));

  auto usage = decode_openai_chunk(
      R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21,)"
      R"("completion_tokens_details":{"reasoning_tokens":0}}})");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_TRUE(usage->choices.empty());
  EXPECT_EQ(usage->usage, (OpenAIUsage{9, 12}));

  auto snapshot = decode_openai_chunk(
      R"({"choices":[{"delta":{},"message":{"role":"assistant","reasoning":"b",)"
      R"("reasoning_content":"a"}}]})");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->choices[0].message, (OpenAIChoiceMessage{"a", "b"}));

  auto error_object = decode_openai_chunk(R"({"error":{"message":"boom","code":500}})");
  ASSERT_TRUE(error_object) << error_object.error();
  // An object with neither `choices` nor `usage` decodes to the default chunk, so success alone
  // does not mean that the payload carried a reply.
  EXPECT_EQ(*error_object, OpenAIStreamChunk{});
}

TEST(DecodeOpenAIChunk, RefusesMalformedChunks) {
  struct Case {
    const char* name;
    const char* data;
    const char* error_start;  // the message up to its position
  };
  // Counts and indexes are unsigned 32-bit: 4294967296 is one past the largest value, and -1 and
  // 1.5 are refused rather than converted. A repeated member fails even if its first value was
  // null, as with `usage`. One bad choice fails the whole chunk, although the state later applies
  // the first choice alone.
  const Case cases[] = {
      {"choices null", R"({"choices":null})", "invalid type: null, expected a sequence"},
      {"delta null", R"({"choices":[{"delta":null}]})",
       "invalid type: null, expected struct OpenAIDelta"},
      {"tool call without index", R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})",
       "missing field `index`"},
      {"negative index", R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
       "invalid value: integer `-1`, expected u32"},
      {"repeated declared member", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
       "duplicate field `content`"},
      {"repeated top-level member", R"({"usage":null,"choices":[],"usage":{}})",
       "duplicate field `usage`"},
      {"count too large", R"({"usage":{"prompt_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional count", R"({"usage":{"completion_tokens":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {"content not a string", R"({"choices":[{"delta":{"content":7}}]})",
       "invalid type: integer `7`, expected a string"},
      {"array form is not accepted", R"([[],null])",
       "invalid type: sequence, expected struct OpenAIStreamChunk"},
      {"not JSON", R"({"choices":[)", "EOF while parsing"},
      {"a bad second choice fails too", R"({"choices":[{},{"delta":5}]})",
       "invalid type: integer `5`, expected struct OpenAIDelta"},
  };
  for (const Case& c : cases) {
    auto chunk = decode_openai_chunk(c.data);
    ASSERT_FALSE(chunk) << c.name;
    EXPECT_EQ(chunk.error().rfind(c.error_start, 0), 0u) << c.name << ": " << chunk.error();
    EXPECT_NE(chunk.error().find(" at line 1 column "), std::string::npos) << chunk.error();
  }
}

// Feeds the chunks (JSON texts) in order; returns the described events.
std::vector<std::string> feed(OpenAIStreamState& state, const std::vector<std::string>& chunks) {
  std::vector<std::string> described;
  for (const std::string& data : chunks) {
    auto chunk = decode_openai_chunk(data);
    EXPECT_TRUE(chunk) << data << ": " << chunk.error();
    if (!chunk) continue;
    std::vector<StreamEvent> events;
    state.process_chunk(std::move(*chunk), events);
    for (const StreamEvent& e : events) described.push_back(describe(e));
  }
  return described;
}

// A braced list made up of pairs that begin with a string becomes a JSON object, otherwise an
// array. The extra braces around the `delta` object therefore make `choices` a list of one choice.
std::string delta(const json& d) { return json{{"choices", {{{"delta", d}}}}}.dump(); }
std::string snapshot(const char* text) {
  return json{
      {"choices", {{{"delta", json::object()}, {"message", {{"reasoning_content", text}}}}}}}
      .dump();
}
std::string finish(const char* reason) {
  return json{{"choices", {{{"delta", json::object()}, {"finish_reason", reason}}}}}.dump();
}
std::string usage(const json& u) { return json{{"choices", json::array()}, {"usage", u}}.dump(); }
std::string call_piece(int index, const json& rest) {
  // Works on a copy and sets the index last, so it holds whatever `rest` contains. An empty object
  // is a valid `rest`.
  json call = rest;
  call["index"] = index;
  return delta({{"tool_calls", {call}}});
}

TEST(OpenAIStreamState, AppliesChunksInOrder) {
  struct Case {
    const char* name;
    // All chunks of a case go through one state. The first piece of a tool call settles its id:
    // with none given, index 0 yields `call_0`, and the later id `late` is ignored. The first
    // name, `read`, is kept in the same way, and the use event waits until a name arrives.
    std::vector<std::string> chunks;
    // Events need not follow the order of the finished blocks: a call with index 2 may be
    // announced before one with index 0, and text before thinking. An empty reasoning delta gives
    // an event but no block, while an empty first snapshot gives both.
    std::vector<std::string> events;
    // Thinking comes first, then text, then tool calls by index. Argument pieces are joined before
    // parsing: `[1,` and `2]` give an array of 1 and 2, while `{"a":` alone is not valid JSON and
    // gives an empty object. A usage left out here stands for zero counts, filled in below.
    AssistantMessage message;
  };
  // Snapshots emit what they add: after `Thi`, `Think` yields `nk`, and a second `Think` yields
  // nothing. `Other` does not extend `Think`, so the stored text changes without an event. Usage
  // is replaced as a whole: counts 5 and 7 followed by a lone completion count of 9 leave 0 and 9,
  // not 5 and 9.
  const Case cases[] = {
      {"two text pieces",
       {delta({{"role", "assistant"}, {"content", ""}}), delta({{"content", "Hel"}}),
        delta({{"content", "lo"}}), finish("stop")},
       {"text ", "text Hel", "text lo"},
       AssistantMessage{{CB::Text{"Hello"}}, StopReason::kEndTurn, TokenUsage{}}},
      {"usage replaces both counts, also from an empty choices list",
       {delta({{"content", "a"}}), usage({{"prompt_tokens", 5}, {"completion_tokens", 7}}),
        usage({{"completion_tokens", 9}})},
       {"text a"},
       AssistantMessage{{CB::Text{"a"}}, std::nullopt, TokenUsage{0, 9}}},
      {"reasoning deltas before text end up first; reasoning preferred",
       {delta({{"content", "Answer"}}),
        delta({{"reasoning", "Let me"}, {"reasoning_content", "ignored"}}),
        delta({{"reasoning_content", " think"}}), delta({{"reasoning", ""}})},
       {"text Answer", "thinking Let me", "thinking  think", "thinking "},
       AssistantMessage{{CB::Thinking{"Let me think"}, CB::Text{"Answer"}}}},
      {"an empty reasoning piece creates no block",
       {delta({{"reasoning", ""}}), delta({{"content", "x"}})},
       {"thinking ", "text x"},
       AssistantMessage{{CB::Text{"x"}}}},
      {"snapshots: Thi, Think, Think",
       {snapshot("Thi"), snapshot("Think"), snapshot("Think")},
       {"thinking Thi", "thinking nk"},
       AssistantMessage{{CB::Thinking{"Think"}}}},
      {"a snapshot that does not extend replaces silently",
       {snapshot("Think"), snapshot("Other")},
       {"thinking Think"},
       AssistantMessage{{CB::Thinking{"Other"}}}},
      {"message reasoning_content preferred over reasoning",
       {json{{"choices", {{{"message", {{"reasoning", "no"}, {"reasoning_content", "yes"}}}}}}}
            .dump()},
       {"thinking yes"},
       AssistantMessage{{CB::Thinking{"yes"}}}},
      {"an empty first snapshot still creates the block",
       {snapshot("")},
       {"thinking "},
       AssistantMessage{{CB::Thinking{""}}}},
      {"a tool call split across chunks, name after the first piece",
       {call_piece(0, json::object()), call_piece(0, {{"function", {{"name", "read"}}}}),
        call_piece(0, {{"id", "late"}, {"function", {{"name", "other"}, {"arguments", "{\"pa"}}}}),
        call_piece(0, {{"function", {{"arguments", "th\":1}"}}}}), finish("tool_calls")},
       {"call call_0", "use call_0 read", "input call_0 {\"pa", "input call_0 th\":1}"},
       AssistantMessage{{CB::ToolUse{"call_0", "read", {{"path", 1}}}}, StopReason::kToolUse}},
      {"arguments before the name are announced first",
       {call_piece(3, {{"id", "c3"}, {"function", {{"arguments", "{}"}}}}),
        call_piece(3, {{"function", {{"name", "ls"}, {"arguments", ""}}}})},
       {"call c3", "input c3 {}", "use c3 ls", "input c3 "},
       AssistantMessage{{CB::ToolUse{"c3", "ls", json::object()}}}},
      {"indexes 2 then 0 end in index order after the text; bad arguments give {}",
       {call_piece(2, {{"id", "b"}, {"function", {{"name", "two"}, {"arguments", "[1,"}}}}),
        delta({{"content", "t"}}), call_piece(0, {{"id", "a"}, {"function", {{"name", "zero"}}}}),
        call_piece(2, {{"function", {{"arguments", "2]"}}}}), finish("length")},
       {"call b", "use b two", "input b [1,", "text t", "call a", "use a zero", "input b 2]"},
       AssistantMessage{{CB::Text{"t"}, CB::ToolUse{"a", "zero", json::object()},
                         CB::ToolUse{"b", "two", json::array({1, 2})}},
                        StopReason::kMaxTokens}},
      {"invalid joined arguments give an empty object",
       {call_piece(0, {{"id", "x"}, {"function", {{"name", "n"}, {"arguments", "{\"a\":"}}}})},
       {"call x", "use x n", "input x {\"a\":"},
       AssistantMessage{{CB::ToolUse{"x", "n", json::object()}}}},
      {"a later finish reason replaces an earlier one",
       {finish("length"), finish("stop")},
       {},
       AssistantMessage{{}, StopReason::kEndTurn}},
      {"finish reasons compare exactly",
       {finish("Length")},
       {},
       AssistantMessage{{}, StopReason::kEndTurn}},
      {"only the first choice counts",
       {json{{"choices", {{{"delta", {{"content", "one"}}}}, {{"delta", {{"content", "two"}}}}}}}
            .dump()},
       {"text one"},
       AssistantMessage{{CB::Text{"one"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIStreamState state;
    EXPECT_EQ(feed(state, c.chunks), c.events);
    AssistantMessage expected = c.message;
    if (!expected.usage) expected.usage = TokenUsage{};
    AssistantMessage got = std::move(state).into_message();
    EXPECT_TRUE(got == expected) << to_json(got).dump();
  }
}

// A chunk whose tool calls are `indexes`, none with more than its index.
std::string calls(const std::vector<std::uint32_t>& indexes) {
  json list = json::array();
  for (const std::uint32_t index : indexes) list.push_back({{"index", index}});
  return delta({{"tool_calls", list}});
}

// A reply holds its text, its reasoning and at most kMaxReplyBlocks - 2
// tool calls, whatever their indexes; a chunk that would add one more is
// refused whole, and pieces of the calls it has still apply.
TEST(OpenAIStreamState, BoundsTheToolCallsOfOneReply) {
  // With 16384 blocks allowed and two set aside for text and reasoning, 16382 calls remain. Each
  // case starts with 16380 of them, indexes 0 to 16379, so there is room for two new ones.
  const std::uint32_t most = kMaxReplyBlocks - 2;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> indexes;  // of the chunk after most - 2 calls
    std::string error;                   // "" when the chunk applies
  };
  // What counts is the number of distinct new indexes, not their size. In the last case 4000000000
  // and 4000000001 fill the room, 7 is already known, and 4000000002 is refused. In the second
  // case five entries hold two new indexes, 16380 and 16381, and pass.
  const Case cases[] = {
      {"two new calls reach the bound", {most - 2, 4000000000u}, ""},
      {"a repeated index counts once", {most - 2, most - 2, 0, most - 1, most - 2}, ""},
      {"a third new call is past it",
       {most - 2, most - 1, most},
       "tool call index 16382: a reply holds at most 16384 content blocks"},
      {"far indexes count as one call each",
       {4000000000u, 7, 4000000001u, 4000000002u},
       "tool call index 4000000002: a reply holds at most 16384 content blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIStreamState state;
    for (std::uint32_t i = 0; i < most - 2; ++i) {
      OpenAIToolCallAccumulator& call = state.tool_calls[i];
      call.id = "c";
      // Marks the start as already announced, so a later piece gives no further call event; the
      // check below expects `use c n` without a `call c` before it.
      call.call_start_sent = true;
    }
    auto chunk = *decode_openai_chunk(calls(c.indexes));
    const auto bounded = state.within_bounds(chunk);
    EXPECT_EQ(bounded ? "" : bounded.error(), c.error);
    std::vector<StreamEvent> events;
    state.process_chunk(std::move(chunk), events);
    // The refused chunk was passed on all the same: `process_chunk` keeps the bound by itself and
    // applies none of the chunk, not even the pieces that would have fitted.
    if (!c.error.empty()) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(state.tool_calls.size(), most - 2);
      continue;
    }
    EXPECT_EQ(state.tool_calls.size(), most);
    // A new index is refused; text, reasoning and a known index still apply.
    const auto past = state.within_bounds(*decode_openai_chunk(calls({most + 5})));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "tool call index 16387: a reply holds at most 16384 content blocks");
    EXPECT_EQ(feed(state, {call_piece(7, {{"function", {{"name", "n"}}}}),
                           delta({{"content", "t"}, {"reasoning", "r"}})}),
              (std::vector<std::string>{"use c n", "thinking r", "text t"}));
    // 16382 calls, one thinking block and one text block reach the limit exactly, so calls that
    // got no name count as blocks too.
    EXPECT_EQ(std::move(state).into_message().content.size(), kMaxReplyBlocks);
  }
}

// Texts past the size where they are gathered in blocks come out whole, also
// when the thinking block arrives in between; so do long tool arguments.
TEST(OpenAIStreamState, LongTextsAndArgumentsComeOutWhole) {
  std::vector<std::string> chunks;
  std::string text;
  std::string arguments = R"({"content":")";
  // Opens a JSON string that the last chunk closes. This piece has no id, which fixes the id as
  // `call_0`.
  chunks.push_back(call_piece(0, {{"function", {{"arguments", arguments}}}}));
  for (int i = 0; i < 12000; ++i) {
    const std::string piece = "piece " + std::to_string(i) + " of the answer. ";
    text += piece;
    chunks.push_back(delta({{"content", piece}}));
    // Thinking now stands in front of the text, and the text that follows still has to go on in
    // the block it began in.
    if (i == 6000) chunks.push_back(delta({{"reasoning", "think"}}));
    if (i % 4 == 0) {
      const std::string part = "line " + std::to_string(i) + ";";
      arguments += part;
      chunks.push_back(call_piece(0, {{"function", {{"arguments", part}}}}));
    }
  }
  arguments += R"("})";
  // The name comes after some 3000 argument pieces, so arguments have to be kept for a call that
  // has none yet. The id `c` is too late to count.
  chunks.push_back(call_piece(0, {{"id", "c"}, {"function", {{"name", "write"}}}}));
  chunks.push_back(call_piece(0, {{"function", {{"arguments", R"("})"}}}}));
  OpenAIStreamState state;
  (void)feed(state, chunks);
  const AssistantMessage message = std::move(state).into_message();
  ASSERT_EQ(message.content.size(), 3u);
  EXPECT_EQ(std::get<CB::Thinking>(message.content[0].value).thinking, "think");
  // The text is 312890 characters long; comparing inside `EXPECT_TRUE` keeps both copies out of a
  // failure report.
  EXPECT_TRUE(std::get<CB::Text>(message.content[1].value).text == text);
  const auto& call = std::get<CB::ToolUse>(message.content[2].value);
  EXPECT_EQ(call.id, "call_0") << "the first piece fixes the id";
  EXPECT_EQ(call.input, json::parse(arguments));
}

TEST(OpenAIStreamState, ThinkingBlockStaysUniqueAndFirst) {
  OpenAIStreamState state;
  state.content.push_back(CB::Text{"a"});
  EXPECT_EQ(state.ensure_thinking_block_index(), 0u);
  EXPECT_EQ(state.content.size(), 2u);
  state.append_thinking_delta("x");
  state.append_thinking_delta("");
  // A remembered index that no longer points at the block is searched again.
  state.content.insert(state.content.begin(), CB::Text{"front"});
  EXPECT_EQ(state.ensure_thinking_block_index(), 1u);
  state.append_thinking_delta("y");
  // The reasoning is held twice, in `thinking` and in the block, and the two have to agree after
  // the appends.
  EXPECT_EQ(state.thinking, "xy");
  EXPECT_EQ(std::get<CB::Thinking>(state.content[1].value).thinking, "xy");
  // These are the front text, the thinking block and the first text: the new search found the old
  // block and added no second one.
  EXPECT_EQ(state.content.size(), 3u);
}

}  // namespace openai_stream_test
}  // namespace tessaron::ai
