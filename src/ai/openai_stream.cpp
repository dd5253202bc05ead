/*
 * Turns the JSON data of server-sent events into typed chunks, then folds those chunks into stream
 * events and one final message. decode_openai_chunk parses the text and descends through the
 * read_* functions, each of which gives read_record a shape and a callback; an error is passed up
 * and the half-filled record dropped. OpenAIStreamState::process_chunk then updates the reply and
 * appends events, keeping reasoning at the front of `content`, text at the back and tool calls
 * apart in a map. into_message has to come last, since it moves the collected state out.
 */
#include "ai/openai_stream.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "ai/chunk_reader.h"
#include "base/strict_json.h"

namespace tessaron::ai {
namespace {

using base::Err;
using base::JsonValue;
using base::Result;

// A name's position in a shape is the field number the callback receives: here "name" is 0 and
// "arguments" is 1. Reordering the names of a shape therefore means changing the matching switch
// or comparison as well.
const RecordShape<2> kFunctionShape{"struct OpenAIFunctionDelta", {"name", "arguments"}};
// The flags run parallel to the names; only "index" is required, since without it a piece could
// not be matched to its call.
const RecordShape<3> kToolCallShape{
    "struct OpenAIToolCallDelta", {"index", "id", "function"}, {true, false, false}};
const RecordShape<4> kDeltaShape{"struct OpenAIDelta",
                                 {"content", "reasoning_content", "reasoning", "tool_calls"}};
const RecordShape<2> kChoiceMessageShape{"struct OpenAIChoiceMessage",
                                         {"reasoning_content", "reasoning"}};
const RecordShape<3> kChoiceShape{"struct OpenAIChoice", {"delta", "message", "finish_reason"}};
const RecordShape<2> kOpenAIUsageShape{"struct OpenAIUsage",
                                       {"prompt_tokens", "completion_tokens"}};
const RecordShape<2> kOpenAIChunkShape{"struct OpenAIStreamChunk", {"choices", "usage"}};

Result<OpenAIFunctionDelta> read_function(JsonValue value) {
  OpenAIFunctionDelta out;
  auto read = read_record(value, kFunctionShape, [&](std::size_t field, JsonValue v) {
    return field == 0 ? assign(out.name, optional_string(v))
                      : assign(out.arguments, optional_string(v));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<OpenAIToolCallDelta> read_tool_call(JsonValue value) {
  OpenAIToolCallDelta out;
  auto read = read_record(value, kToolCallShape, [&](std::size_t field, JsonValue v) {
    switch (field) {
      case 0:
        return assign(out.index, required_u32(v));
      case 1:
        return assign(out.id, optional_string(v));
      default:
        return assign(out.function, optional_record<OpenAIFunctionDelta>(v, read_function));
    }
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

// Null gives an absent list, while an empty array gives a present list with no elements;
// process_chunk does nothing for either. One bad element fails the whole list.
Result<std::optional<std::vector<OpenAIToolCallDelta>>> optional_tool_calls(JsonValue value) {
  if (value.is_null()) return std::optional<std::vector<OpenAIToolCallDelta>>();
  auto list = read_list<OpenAIToolCallDelta>(value, read_tool_call);
  if (!list) return Err(std::move(list).error());
  return std::optional<std::vector<OpenAIToolCallDelta>>(std::move(*list));
}

Result<OpenAIDelta> read_delta(JsonValue value) {
  OpenAIDelta out;
  auto read = read_record(value, kDeltaShape, [&](std::size_t field, JsonValue v) {
    switch (field) {
      case 0:
        return assign(out.content, optional_string(v));
      case 1:
        return assign(out.reasoning_content, optional_string(v));
      case 2:
        return assign(out.reasoning, optional_string(v));
      default:
        return assign(out.tool_calls, optional_tool_calls(v));
    }
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<OpenAIChoiceMessage> read_choice_message(JsonValue value) {
  OpenAIChoiceMessage out;
  auto read = read_record(value, kChoiceMessageShape, [&](std::size_t field, JsonValue v) {
    return field == 0 ? assign(out.reasoning_content, optional_string(v))
                      : assign(out.reasoning, optional_string(v));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<OpenAIChoice> read_choice(JsonValue value) {
  OpenAIChoice out;
  auto read = read_record(value, kChoiceShape, [&](std::size_t field, JsonValue v) {
    switch (field) {
      case 0:
        // Absent means an empty delta; null is refused.
        return assign(out.delta, read_delta(v));
      case 1:
        return assign(out.message, optional_record<OpenAIChoiceMessage>(v, read_choice_message));
      default:
        return assign(out.finish_reason, optional_string(v));
    }
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<OpenAIUsage> read_openai_usage(JsonValue value) {
  OpenAIUsage out;
  auto read = read_record(value, kOpenAIUsageShape, [&](std::size_t field, JsonValue v) {
    return field == 0 ? assign(out.prompt_tokens, optional_u32(v))
                      : assign(out.completion_tokens, optional_u32(v));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

// Unlisted reasons fall through to kEndTurn, so "stop" and a reason unknown here give the same
// result.
StopReason stop_reason_of(std::string_view finish_reason) {
  if (finish_reason == "length") return StopReason::kMaxTokens;
  if (finish_reason == "tool_calls") return StopReason::kToolUse;
  return StopReason::kEndTurn;
}

}  // namespace

Result<OpenAIStreamChunk> decode_openai_chunk(std::string_view data) {
  auto document = base::parse_strict_json(data);
  if (!document) return Err(std::move(document).error());
  OpenAIStreamChunk out;
  auto read = read_record(document->root(), kOpenAIChunkShape, [&](std::size_t field, JsonValue v) {
    // The list is read without an optional wrapper, which is why null fails here but is accepted
    // for "usage" below.
    if (field == 0) return assign(out.choices, read_list<OpenAIChoice>(v, read_choice));
    return assign(out.usage, optional_record<OpenAIUsage>(v, read_openai_usage));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

// ---------------------------------------------------------------------------

std::size_t OpenAIStreamState::ensure_thinking_block_index() {
  // The bounds test comes first, so a remembered index that no longer fits `content` is rejected
  // rather than read.
  auto is_thinking = [&](std::size_t i) {
    return i < content.size() && std::holds_alternative<ContentBlock::Thinking>(content[i].value);
  };
  if (thinking_index && is_thinking(*thinking_index)) return *thinking_index;
  // The remembered index is missing or stale, so look for an existing block before making one;
  // this keeps the thinking block single.
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (is_thinking(i)) {
      thinking_index = i;
      return i;
    }
  }
  // Inserting at the front moves every other block up by one: [Text] becomes [Thinking, Text].
  // Positions taken earlier are then stale, but a text block at the back stays there, as
  // pending_text needs.
  content.insert(content.begin(), ContentBlock(ContentBlock::Thinking{}));
  thinking_index = 0;
  return 0;
}

void OpenAIStreamState::append_thinking_delta(std::string_view piece) {
  // Returning before the lookup keeps an empty piece from creating an empty thinking block.
  if (piece.empty()) return;
  const std::size_t at = ensure_thinking_block_index();
  if (auto* block = std::get_if<ContentBlock::Thinking>(&content[at].value)) {
    block->thinking.append(piece);
  }
  // The same text is kept twice: the block goes into the final message, and `thinking` is what
  // later snapshots are compared with. The two must change together.
  thinking.append(piece);
}

base::Result<void> OpenAIStreamState::within_bounds(const OpenAIStreamChunk& chunk) const {
  if (chunk.choices.empty() || !chunk.choices.front().delta.tool_calls) return {};
  const auto& calls = *chunk.choices.front().delta.tool_calls;
  // The text and the reasoning block are counted whether or not they exist.
  std::size_t blocks = 2 + tool_calls.size();
  // Counting every element as a new call can only overestimate, so a chunk that passes here needs
  // no set of indexes.
  if (blocks + calls.size() <= kMaxReplyBlocks) return {};
  // Indexes may repeat inside a chunk; only new, distinct ones make calls.
  std::unordered_set<std::uint32_t> added;
  for (const OpenAIToolCallDelta& call : calls) {
    // An index counts once, and only if the map lacks it. With calls 0 and 1 known, `blocks`
    // starts at 4; pieces for 1, 2 and 2 raise it just to 5.
    if (tool_calls.contains(call.index) || !added.insert(call.index).second) continue;
    if (++blocks > kMaxReplyBlocks) {
      return base::Err(too_many_reply_blocks("tool call index " + std::to_string(call.index)));
    }
  }
  return {};
}

void OpenAIStreamState::process_chunk(OpenAIStreamChunk chunk, std::vector<StreamEvent>& out) {
  // The check precedes every change, so a refused chunk leaves the state and `out` as they were.
  // The error text is dropped here; a caller that wants it has to call within_bounds before
  // handing the chunk over.
  if (!within_bounds(chunk)) return;
  if (!chunk.choices.empty()) {
    OpenAIChoice& choice = chunk.choices.front();
    OpenAIDelta& delta = choice.delta;

    // Presence decides, not content: an empty `reasoning` still wins over a filled
    // `reasoning_content`. When both are absent the reference names an empty optional and the
    // snapshot branch gets its turn.
    std::optional<std::string>& piece = delta.reasoning ? delta.reasoning : delta.reasoning_content;
    if (piece) {
      // The piece is appended before it is moved into the event; the other order would append a
      // moved-from string.
      append_thinking_delta(*piece);
      out.emplace_back(ThinkingDelta{std::move(*piece)});
    } else if (choice.message && (choice.message->reasoning_content || choice.message->reasoning)) {
      std::string& snapshot = choice.message->reasoning_content ? *choice.message->reasoning_content
                                                                : *choice.message->reasoning;
      // Overwrites both copies of the reasoning, so that the next snapshot is compared with what
      // the block really holds.
      auto replace = [&] {
        const std::size_t at = ensure_thinking_block_index();
        std::get<ContentBlock::Thinking>(content[at].value).thinking = snapshot;
        thinking = snapshot;
      };
      if (thinking.empty()) {
        replace();
        out.emplace_back(ThinkingDelta{std::move(snapshot)});
      } else if (snapshot.size() > thinking.size() && snapshot.starts_with(thinking)) {
        // With "ab" collected and the snapshot "abcd", the tail is "cd"; yielding just that keeps
        // the concatenated events equal to the reasoning.
        std::string tail = snapshot.substr(thinking.size());
        append_thinking_delta(tail);
        out.emplace_back(ThinkingDelta{std::move(tail)});
      } else if (snapshot != thinking) {
        // The snapshot is shorter or differs, and deltas already yielded cannot be taken back, so
        // only the final message shows the change. An equal snapshot skips this and does nothing.
        replace();
      }
    }

    if (delta.content) {
      // Only the back block takes text, and once it is a text block it stays
      // at the back (the thinking block goes to the front).
      if (content.empty() || !std::holds_alternative<ContentBlock::Text>(content.back().value)) {
        content.emplace_back(ContentBlock::Text{});
      }
      // The text waits in pending_text rather than in the block; one buffer is enough because
      // tool-use blocks are not added to `content` until into_message.
      pending_text.append(*delta.content);
      out.emplace_back(TextDelta{std::move(*delta.content)});
    }

    if (delta.tool_calls) {
      for (OpenAIToolCallDelta& call : *delta.tool_calls) {
        std::optional<std::string> name;
        std::optional<std::string> arguments;
        if (call.function) {
          name = std::move(call.function->name);
          arguments = std::move(call.function->arguments);
        }
        // try_emplace leaves a known index untouched, so pieces of several calls may arrive
        // interleaved and each still finds its own accumulator.
        auto [it, is_new] = tool_calls.try_emplace(call.index);
        OpenAIToolCallAccumulator& acc = it->second;
        if (is_new) {
          // A later id for the same index is ignored, because events already sent carry the first
          // one. Index 3 without an id becomes "call_3".
          acc.id = call.id ? std::move(*call.id) : "call_" + std::to_string(call.index);
        }
        if (name && !name->empty() && acc.name.empty()) acc.name = std::move(*name);
        if (!acc.call_start_sent) {
          acc.call_start_sent = true;
          out.emplace_back(ToolCallStart{acc.id});
        }
        // Tested on every piece, since the name may come after the first one. Arguments that
        // arrive before the name are still yielded, so a ToolInputDelta can precede the
        // ToolUseStart of its call.
        if (!acc.use_start_sent && !acc.name.empty()) {
          acc.use_start_sent = true;
          out.emplace_back(ToolUseStart{acc.id, acc.name});
        }
        if (arguments) {
          acc.arguments.append(*arguments);
          out.emplace_back(ToolInputDelta{acc.id, std::move(*arguments)});
        }
      }
    }

    // Assigned only when present, so a later chunk without a reason does not erase the one already
    // seen.
    if (choice.finish_reason) finish_reason = std::move(choice.finish_reason);
  }

  // Kept outside the choices branch so that a chunk carrying nothing but usage still counts.
  if (chunk.usage) {
    usage.input_tokens = chunk.usage->prompt_tokens.value_or(0);
    usage.output_tokens = chunk.usage->completion_tokens.value_or(0);
  }
}

AssistantMessage OpenAIStreamState::into_message() && {
  // This must run before tool-use blocks are appended: until then the back of `content` is the
  // text block that process_chunk ensured before it filled pending_text.
  if (!pending_text.empty()) {
    join_text(std::get<ContentBlock::Text>(content.back().value).text, pending_text);
  }
  // The map has no order, so pointers to its entries are sorted instead: indexes 2, 0, 5 come out
  // as 0, 2, 5. Nothing may be added to or removed from the map's entries while these pointers are
  // in use.
  std::vector<std::pair<std::uint32_t, OpenAIToolCallAccumulator*>> calls;
  calls.reserve(tool_calls.size());
  for (auto& [index, acc] : tool_calls) calls.emplace_back(index, &acc);
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, acc] : calls) {
    // A call that received no arguments has empty text, which is not valid JSON, and so gets the
    // empty object too.
    auto input = base::parse_strict_json_value(acc->arguments.view());
    content.emplace_back(ContentBlock::ToolUse{
        std::move(acc->id), std::move(acc->name),
        input ? std::move(*input) : nlohmann::json(nlohmann::json::object())});
  }
  // Done after the loop because `calls` points into this map.
  tool_calls.clear();
  std::optional<StopReason> stop_reason;
  if (finish_reason) stop_reason = stop_reason_of(*finish_reason);
  return AssistantMessage{std::move(content), stop_reason, usage};
}

}  // namespace tessaron::ai
