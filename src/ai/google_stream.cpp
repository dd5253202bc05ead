/*
 * Turns the JSON of a Gemini event into typed records and folds those into one reply. The readers
 * nest from chunk through candidate, content and part to function call, and a failure at a
 * declared member inside fails the whole chunk. GeminiStreamState then checks the block bound,
 * emits events and collects blocks, holding streamed text in pending_text until a call or the end
 * of the reply flushes it.
 */
#include "ai/google_stream.h"

#include <utility>

#include "ai/chunk_reader.h"
#include "base/json_write.h"
#include "base/strict_json.h"

namespace tessaron::ai {
namespace {

using base::Err;
using base::JsonValue;
using base::Result;

// The order of the names fixes the index that read_function_call receives: 0 is name, 1 is args.
// The same pairing holds for the shapes below, so a reordered list needs its reader changed too.
const RecordShape<2> kFunctionCallShape{
    "struct GeminiFunctionCall", {"name", "args"}, {true, false}, true};
const RecordShape<3> kPartShape{
    "struct GeminiPart", {"text", "functionCall", "thoughtSignature"}, {}, true};
const RecordShape<1> kContentShape{"struct GeminiContent", {"parts"}, {}, true};
const RecordShape<2> kCandidateShape{
    "struct GeminiCandidate", {"content", "finishReason"}, {}, true};
const RecordShape<2> kUsageShape{
    "struct GeminiUsage", {"promptTokenCount", "candidatesTokenCount"}, {}, true};
const RecordShape<2> kChunkShape{
    "struct GeminiStreamChunk", {"candidates", "usageMetadata"}, {}, true};

Result<GeminiFunctionCall> read_function_call(JsonValue value) {
  GeminiFunctionCall out;
  auto read = read_record(value, kFunctionCallShape, [&](std::size_t field, JsonValue v) {
    if (field == 0) return assign(out.name, required_string(v));
    // Takes any JSON value without checking its type. When the member is missing, out.args keeps
    // its default, which is JSON null.
    out.args = v.to_json();
    return Result<void>();
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<GeminiPart> read_part(JsonValue value) {
  GeminiPart out;
  auto read = read_record(value, kPartShape, [&](std::size_t field, JsonValue v) {
    switch (field) {
      case 0:
        return assign(out.text, optional_string(v));
      case 1:
        return assign(out.function_call,
                      optional_record<GeminiFunctionCall>(v, read_function_call));
      default:
        return assign(out.thought_signature, optional_string(v));
    }
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<GeminiContent> read_content(JsonValue value) {
  GeminiContent out;
  auto read = read_record(value, kContentShape, [&](std::size_t, JsonValue v) {
    return assign(out.parts, optional_list<GeminiPart>(v, read_part));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<GeminiCandidate> read_candidate(JsonValue value) {
  GeminiCandidate out;
  auto read = read_record(value, kCandidateShape, [&](std::size_t field, JsonValue v) {
    if (field == 0) return assign(out.content, optional_record<GeminiContent>(v, read_content));
    return assign(out.finish_reason, optional_string(v));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

Result<GeminiUsage> read_usage(JsonValue value) {
  GeminiUsage out;
  auto read = read_record(value, kUsageShape, [&](std::size_t field, JsonValue v) {
    return field == 0 ? assign(out.prompt_token_count, optional_u32(v))
                      : assign(out.candidates_token_count, optional_u32(v));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

}  // namespace

Result<GeminiStreamChunk> decode_gemini_chunk(std::string_view data) {
  auto document = base::parse_strict_json(data);
  if (!document) return Err(std::move(document).error());
  GeminiStreamChunk out;
  auto read = read_record(document->root(), kChunkShape, [&](std::size_t field, JsonValue v) {
    if (field == 0)
      return assign(out.candidates, optional_list<GeminiCandidate>(v, read_candidate));
    return assign(out.usage_metadata, optional_record<GeminiUsage>(v, read_usage));
  });
  if (!read) return Err(std::move(read).error());
  return out;
}

// ---------------------------------------------------------------------------

base::Result<void> GeminiStreamState::within_bounds(const GeminiStreamChunk& chunk) const {
  // A chunk that carries no candidate, or one without parts, adds no block and so cannot break the
  // bound.
  if (!chunk.candidates || chunk.candidates->empty()) return {};
  const GeminiCandidate& candidate = chunk.candidates->front();
  if (!candidate.content || !candidate.content->parts) return {};
  // The blocks that process_chunk adds: text after anything but text, and
  // every call.
  std::size_t count = blocks.size();
  // Stands in for the type of the last block while the parts are counted, since nothing is added
  // here. If the reply ends in text, the parts text, call, text add 0, 1 and 1 blocks: the first
  // text joins the existing block, the last needs a new one after the call. This must stay in step
  // with the branches of process_chunk.
  bool text_at_back =
      !blocks.empty() && std::holds_alternative<ContentBlock::Text>(blocks.back().value);
  const std::vector<GeminiPart>& parts = *candidate.content->parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].text && !text_at_back) {
      ++count;
      text_at_back = true;
    }
    if (parts[i].function_call) {
      ++count;
      text_at_back = false;
    }
    // Tested after both checks, because one part with text and a call can add two blocks. Reaching
    // the bound exactly is still allowed.
    if (count > kMaxReplyBlocks) {
      return base::Err(too_many_reply_blocks("part " + std::to_string(i) + " of a chunk"));
    }
  }
  return {};
}

void GeminiStreamState::process_chunk(GeminiStreamChunk chunk, std::vector<StreamEvent>& out) {
  // Refuses before any change, so a chunk is applied whole or not at all; the caller learns the
  // reason only by calling within_bounds itself.
  if (!within_bounds(chunk)) return;
  if (chunk.candidates && !chunk.candidates->empty()) {
    GeminiCandidate& candidate = chunk.candidates->front();
    if (candidate.content && candidate.content->parts) {
      for (GeminiPart& part : *candidate.content->parts) {
        if (part.text) {
          // Keeps the rule that flush_text relies on: whenever pending_text holds something, the
          // last block is text. The new block starts empty and is filled at the flush.
          if (blocks.empty() || !std::holds_alternative<ContentBlock::Text>(blocks.back().value)) {
            blocks.emplace_back(ContentBlock::Text{});
          }
          // Copied into pending_text first, since the next line moves the string into the event.
          pending_text.append(*part.text);
          out.emplace_back(TextDelta{std::move(*part.text)});
        }
        if (part.function_call) {
          // Raised before use, so the first id ends in 1. The count runs across chunks, which
          // keeps ids distinct within a stream.
          ++call_count;
          std::string id = std::string(kGeminiCallIdPrefix) + std::to_string(call_count);
          GeminiFunctionCall& call = *part.function_call;
          // The events copy the id and name and serialize the args here, before all three are
          // moved into the block below.
          out.emplace_back(ToolCallStart{id});
          out.emplace_back(ToolUseStart{id, call.name});
          out.emplace_back(ToolInputDelta{id, base::dump_lossy(call.args)});
          std::optional<std::string> signature;
          if (part.thought_signature && !part.thought_signature->empty()) {
            signature = std::move(part.thought_signature);
          }
          // Has to run before the tool-use block is added: flush_text writes to the last block,
          // and std::get would throw if that were already a call.
          flush_text();
          blocks.emplace_back(ContentBlock::ToolUse{std::move(id), std::move(call.name),
                                                    std::move(call.args), std::move(signature)});
        }
      }
    }
    if (candidate.finish_reason) last_finish_reason = std::move(candidate.finish_reason);
  }
  if (chunk.usage_metadata) {
    // Counts are replaced, not summed: 10 and 5 followed by 10 and 9 leave 10 and 9.
    usage.input_tokens = chunk.usage_metadata->prompt_token_count.value_or(0);
    usage.output_tokens = chunk.usage_metadata->candidates_token_count.value_or(0);
  }
}

void GeminiStreamState::flush_text() {
  // This test also covers a reply with no blocks, where blocks.back() would be undefined.
  if (!pending_text.empty()) {
    join_text(std::get<ContentBlock::Text>(blocks.back().value).text, pending_text);
  }
}

// Flushes the remaining text first, or the end of a reply that closes with text would be lost. The
// blocks are moved out, so the state is spent afterwards.
AssistantMessage GeminiStreamState::into_message() && {
  flush_text();
  std::optional<StopReason> stop_reason;
  if (last_finish_reason) {
    stop_reason =
        *last_finish_reason == "MAX_TOKENS" ? StopReason::kMaxTokens : StopReason::kEndTurn;
  }
  return AssistantMessage{std::move(blocks), stop_reason, usage};
}

}  // namespace tessaron::ai
