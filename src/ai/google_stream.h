#pragma once

// Decoding a Gemini response: the records into which the data of each
// server-sent event is read, the strict chunk reader, and the state that
// turns chunks into stream events and the final message.
//
//   GeminiStreamState state;
//   std::vector<StreamEvent> events;
//   auto chunk = decode_gemini_chunk(payload.data);   // e.g. "missing field `name`"
//   if (chunk) state.process_chunk(std::move(*chunk), events);
//   ...
//   AssistantMessage message = std::move(state).into_message();

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "ai/provider.h"
#include "ai/text_parts.h"
#include "base/result.h"

namespace tessaron::ai {

struct GeminiFunctionCall {
  std::string name;     // required
  nlohmann::json args;  // null when absent
  friend bool operator==(const GeminiFunctionCall&, const GeminiFunctionCall&) = default;
};

struct GeminiPart {
  std::optional<std::string> text = std::nullopt;
  std::optional<GeminiFunctionCall> function_call = std::nullopt;  // "functionCall"
  // "thoughtSignature": the model's signature of the turn, which it wants
  // back beside the call when the history is replayed.
  std::optional<std::string> thought_signature = std::nullopt;
  friend bool operator==(const GeminiPart&, const GeminiPart&) = default;
};

struct GeminiContent {
  std::optional<std::vector<GeminiPart>> parts = std::nullopt;
  friend bool operator==(const GeminiContent&, const GeminiContent&) = default;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content = std::nullopt;
  std::optional<std::string> finish_reason = std::nullopt;  // "finishReason"
  friend bool operator==(const GeminiCandidate&, const GeminiCandidate&) = default;
};

struct GeminiUsage {
  std::optional<std::uint32_t> prompt_token_count = std::nullopt;      // "promptTokenCount"
  std::optional<std::uint32_t> candidates_token_count = std::nullopt;  // "candidatesTokenCount"
  friend bool operator==(const GeminiUsage&, const GeminiUsage&) = default;
};

// The data of one server-sent event.
struct GeminiStreamChunk {
  std::optional<std::vector<GeminiCandidate>> candidates = std::nullopt;  // only the first is used
  std::optional<GeminiUsage> usage_metadata = std::nullopt;               // "usageMetadata"
  friend bool operator==(const GeminiStreamChunk&, const GeminiStreamChunk&) = default;
};

// Reads one chunk. A pure function of `data`, which must hold one JSON value
// (white space around it allowed).
//
// Rules: member names match exactly; undeclared members are skipped at every
// level; a member that is null counts as absent ("args" then is null); a
// declared member given twice fails ("duplicate field `text`"); a
// functionCall without "name" fails ("missing field `name`"); counts are JSON
// integers from 0 to 4294967295 (negative, fractional or larger ones fail).
// Each record may also be given as a JSON array of its members in the order
// above (a part as [text, functionCall, thoughtSignature], so arrays of the
// first two still read); a shorter array leaves the trailing members absent,
// except a required one ("invalid length 0, expected struct
// GeminiFunctionCall with 2 elements"); a longer one fails. Arrays and
// objects may nest 127 levels. Messages end with " at line L column C".
base::Result<GeminiStreamChunk> decode_gemini_chunk(std::string_view data);

// Prefix of the ids given to the calls of one response: "gemini_call_1",
// "gemini_call_2", ... (counted per stream).
inline constexpr std::string_view kGeminiCallIdPrefix = "gemini_call_";

// The decoding state of one response. Used by one thread.
struct GeminiStreamState {
  std::vector<ContentBlock> blocks;
  // Text streamed for the text block at the back of `blocks` and not yet in
  // it; it joins the block before another block is added and in
  // into_message (see TextParts).
  TextParts pending_text;
  std::optional<std::string> last_finish_reason = std::nullopt;
  TokenUsage usage;
  std::uint32_t call_count = 0;

  // Applies `chunk` and appends the events to yield for it to `out`. Of the
  // candidates only the first is used; its parts in order:
  //  - "text" (also empty): appended to the last block when that is text,
  //    else a new text block; yields TextDelta;
  //  - "functionCall" (after the text when a part has both): the next id;
  //    yields ToolCallStart, ToolUseStart and one ToolInputDelta with the
  //    args as compact JSON ("null" when absent); appends a tool-use block
  //    whose signature is the part's thoughtSignature when not empty.
  // A finishReason replaces the earlier one; usageMetadata replaces both
  // counts (absent ones give 0).
  // A chunk that within_bounds refuses changes nothing and yields nothing.
  void process_chunk(GeminiStreamChunk chunk, std::vector<StreamEvent>& out);

  // Whether `blocks` stays within kMaxReplyBlocks once `chunk` is applied.
  // Fails with too_many_reply_blocks("part {n} of a chunk"), naming the
  // first part (from 0) that would add a block past the bound. The stream
  // cannot go on after it.
  base::Result<void> within_bounds(const GeminiStreamChunk& chunk) const;

  // The final message: the blocks, the usage (always present) and the stop
  // reason: absent without a finish reason, max_tokens for exactly
  // "MAX_TOKENS", end_turn for any other (never tool_use).
  AssistantMessage into_message() &&;

  // Puts `pending_text` into the text block at the back of `blocks`.
  void flush_text();
};

}  // namespace tessaron::ai
