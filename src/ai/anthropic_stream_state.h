#pragma once

// The decoding state of one Anthropic response: how each stream event changes
// the message being built and which events the client yields for it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ai/anthropic_events.h"
#include "ai/message.h"
#include "ai/provider.h"
#include "ai/text_parts.h"
#include "base/result.h"

namespace tessaron::ai {

// How far past the current end of the message a content_block_start may
// place its block. A farther index is refused (that payload alone), so that
// one hostile index cannot make the client allocate billions of gap blocks;
// kMaxReplyBlocks bounds the whole message.
inline constexpr std::size_t kMaxBlockIndexGap = 4096;

// While `content` is shorter than `index` + 1, appends an empty text block;
// then puts `block` at `index`, replacing what was there.
void ensure_index(std::vector<ContentBlock>& content, std::size_t index, ContentBlock block);

// Created when the response has a success status; used by one thread.
struct StreamState {
  // The answer's blocks at the server's block positions; gaps in the
  // server's numbering hold empty text blocks.
  std::vector<ContentBlock> content;
  // Per block position, the text of a text or reasoning block streamed so
  // far; it joins its block when the message is finished (see TextParts).
  std::vector<TextParts> texts;
  // Per block position, the tool-call argument text received so far. Grows
  // only when a tool-use block starts.
  std::vector<TextParts> tool_inputs;
  TokenUsage usage;
  std::optional<StopReason> stop_reason;

  // Whether `event` may be applied: fails only for a content_block_start
  // whose index lies more than kMaxBlockIndexGap past the current block count,
  // with a message that names the index.
  base::Result<void> check(const AnthropicEvent& event) const;

  // Whether `event` keeps the message within kMaxReplyBlocks blocks: fails
  // only for a content_block_start at an index of kMaxReplyBlocks or more,
  // with too_many_reply_blocks("content_block_start at index {index}"). The
  // stream cannot go on after it.
  base::Result<void> within_bounds(const AnthropicEvent& event) const;

  // Applies `event` and appends the events to yield for it, in order, to
  // `out` (often none):
  //  - message_start: usage from its counts (absent input/output give 0);
  //  - content_block_start of a "text", "thinking" or "tool_use" block: the
  //    block at its index (other kinds, "redacted_thinking" among them, make
  //    no block); a tool use yields ToolCallStart and ToolUseStart;
  //  - content_block_delta: "text_delta" and "thinking_delta" append to the
  //    block of their kind at the index and yield TextDelta / ThinkingDelta
  //    (also when there is no such block); "input_json_delta" collects the
  //    argument text and yields ToolInputDelta; "signature_delta" sets the
  //    signature of the reasoning block at the index (an empty one counts as
  //    none) and yields nothing;
  //  - content_block_stop: a tool call's collected argument text, when valid
  //    JSON, becomes its input (read once, here);
  //  - message_delta: stop reason ("stop_sequence", "max_tokens", "tool_use",
  //    anything else end_turn) and output count;
  //  - error: yields StreamError with the server's message ("Unknown error"
  //    without one), marked as an error answer;
  //  - message_stop, ping: nothing.
  // An event that `check` or `within_bounds` refuses changes nothing and
  // yields nothing.
  void process_event(AnthropicEvent event, std::vector<StreamEvent>& out);

  // Puts `block` at `index` (ensure_index) and forgets the text streamed for
  // the block it replaces.
  void place(std::size_t index, ContentBlock block);

  // The final message: the blocks, the stop reason and the usage (always
  // present). Leaves the state empty.
  AssistantMessage finish();
};

}  // namespace tessaron::ai
