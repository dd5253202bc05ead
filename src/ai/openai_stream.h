#pragma once

// Decoding a chat-completions response: the records into which the data of
// each server-sent event is read, the strict chunk reader, and the state that
// turns chunks into stream events and the final message.
//
//   OpenAIStreamState state;
//   std::vector<StreamEvent> events;
//   auto chunk = decode_openai_chunk(payload.data);   // e.g. "missing field `index`"
//   if (chunk) state.process_chunk(std::move(*chunk), events);
//   ...
//   AssistantMessage message = std::move(state).into_message();

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/message.h"
#include "ai/provider.h"
#include "ai/text_parts.h"
#include "base/result.h"

namespace tessaron::ai {

// A piece of a tool call's function: its name and a piece of its JSON
// arguments text.
struct OpenAIFunctionDelta {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> arguments = std::nullopt;

  friend bool operator==(const OpenAIFunctionDelta&, const OpenAIFunctionDelta&) = default;
};

// A piece of one tool call; `index` says which call of the answer it belongs
// to.
struct OpenAIToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id = std::nullopt;
  std::optional<OpenAIFunctionDelta> function = std::nullopt;

  friend bool operator==(const OpenAIToolCallDelta&, const OpenAIToolCallDelta&) = default;
};

// The new part of the answer in one chunk.
struct OpenAIDelta {
  std::optional<std::string> content = std::nullopt;
  std::optional<std::string> reasoning_content = std::nullopt;
  std::optional<std::string> reasoning = std::nullopt;  // preferred over reasoning_content
  std::optional<std::vector<OpenAIToolCallDelta>> tool_calls = std::nullopt;

  friend bool operator==(const OpenAIDelta&, const OpenAIDelta&) = default;
};

// The whole reasoning so far, as some servers send it (reasoning_content
// preferred here).
struct OpenAIChoiceMessage {
  std::optional<std::string> reasoning_content = std::nullopt;
  std::optional<std::string> reasoning = std::nullopt;

  friend bool operator==(const OpenAIChoiceMessage&, const OpenAIChoiceMessage&) = default;
};

struct OpenAIChoice {
  OpenAIDelta delta;  // every member absent when the chunk has no delta
  std::optional<OpenAIChoiceMessage> message = std::nullopt;
  std::optional<std::string> finish_reason = std::nullopt;

  friend bool operator==(const OpenAIChoice&, const OpenAIChoice&) = default;
};

struct OpenAIUsage {
  std::optional<std::uint32_t> prompt_tokens = std::nullopt;
  std::optional<std::uint32_t> completion_tokens = std::nullopt;

  friend bool operator==(const OpenAIUsage&, const OpenAIUsage&) = default;
};

// The data of one server-sent event.
struct OpenAIStreamChunk {
  std::vector<OpenAIChoice> choices;  // only the first is used
  std::optional<OpenAIUsage> usage = std::nullopt;

  friend bool operator==(const OpenAIStreamChunk&, const OpenAIStreamChunk&) = default;
};

// Reads one chunk. A pure function of `data`, which must hold one JSON
// object (white space around it allowed).
//
// Rules: member names match exactly; undeclared members are skipped at every
// level (an error object in place of a chunk reads as an empty chunk); an
// optional member that is null counts as absent, but "choices" and "delta"
// given as null fail; a declared member given twice fails ("duplicate field
// `content`"); a tool call delta without "index" fails ("missing field
// `index`"); counts and indexes are JSON integers from 0 to 4294967295;
// arrays and objects may nest 127 levels. Every element of "choices" is read.
// Messages end with " at line L column C".
base::Result<OpenAIStreamChunk> decode_openai_chunk(std::string_view data);

// One tool call being assembled.
struct OpenAIToolCallAccumulator {
  std::string id;    // fixed when the index is first seen
  std::string name;  // empty until a non-empty name arrives
  TextParts arguments;
  bool call_start_sent = false;
  bool use_start_sent = false;
};

// The decoding state of one response. Used by one thread.
struct OpenAIStreamState {
  // Remembered position of the thinking block in `content`.
  std::optional<std::size_t> thinking_index = std::nullopt;
  // All reasoning text so far, to compare reasoning snapshots with.
  std::string thinking;
  // The text blocks in arrival order, the single thinking block (once there
  // is one) at the front.
  std::vector<ContentBlock> content;
  // Text streamed for the text block at the back of `content` and not yet in
  // it; it joins the block in into_message (see TextParts).
  TextParts pending_text;
  std::optional<std::string> finish_reason = std::nullopt;
  TokenUsage usage;
  std::unordered_map<std::uint32_t, OpenAIToolCallAccumulator> tool_calls;

  // Applies `chunk` and appends the events to yield for it to `out`: at most
  // one ThinkingDelta, then at most one TextDelta, then the tool-call events
  // of each element in order. Of `choices` only the first is used; `usage`
  // replaces both counts (absent ones give 0), also when `choices` is empty.
  //  - reasoning: the delta's `reasoning`, else its `reasoning_content`, is
  //    appended and yielded (an empty piece is yielded and changes nothing
  //    else); otherwise a message snapshot (`reasoning_content`, else
  //    `reasoning`) extends the reasoning by its new tail (yielded), sets it
  //    when there is none yet (yielded whole), or replaces it silently when
  //    it does not begin with the reasoning so far;
  //  - text: appended to the last block when that is text, else a new block;
  //  - tool calls by index: the first piece of an index fixes its id (the
  //    given one, else "call_{index}"); the first non-empty name sticks;
  //    ToolCallStart once, ToolUseStart once the name is known, and a
  //    ToolInputDelta for every arguments piece (also empty ones);
  //  - a finish reason replaces the earlier one.
  // A chunk that within_bounds refuses changes nothing and yields nothing.
  void process_chunk(OpenAIStreamChunk chunk, std::vector<StreamEvent>& out);

  // Whether the reply stays within kMaxReplyBlocks blocks once `chunk` is
  // applied: two for its text and reasoning (counted whether or not they
  // exist) and one per tool call index. Fails with
  // too_many_reply_blocks("tool call index {index}"), naming the first new
  // index past the bound. The stream cannot go on after it.
  base::Result<void> within_bounds(const OpenAIStreamChunk& chunk) const;

  // Appends a non-empty `piece` to the thinking block and to `thinking`.
  void append_thinking_delta(std::string_view piece);

  // The position of the single thinking block, created empty at the front of
  // `content` when there is none.
  std::size_t ensure_thinking_block_index();

  // The final message: `content`, then one tool-use block per tool call in
  // ascending index order (input: the arguments read as JSON, an empty object
  // when they are not valid JSON), the stop reason ("length" max_tokens,
  // "tool_calls" tool_use, any other end_turn, none absent) and the usage
  // (always present).
  AssistantMessage into_message() &&;
};

}  // namespace tessaron::ai
