/*
 * Folds the events of one streamed answer into content blocks and appends what the caller should
 * yield for them. process_event runs both bounds tests, then acts on the event's type: a block
 * start places a block, and later deltas find it by index. Streamed text and tool arguments are
 * collected beside the blocks, in tables with the same indexes. Arguments are parsed into their
 * block at its stop event, while text and reasoning are joined to theirs in finish, which
 * therefore has to come last.
 */
#include "ai/anthropic_stream_state.h"

#include <type_traits>
#include <utility>

#include "base/json_errors.h"
#include "base/strict_json.h"

namespace tessaron::ai {
namespace {

StopReason stop_reason_of(std::string_view text) {
  if (text == "stop_sequence") return StopReason::kStopSequence;
  if (text == "max_tokens") return StopReason::kMaxTokens;
  if (text == "tool_use") return StopReason::kToolUse;
  return StopReason::kEndTurn;
}

// Gives nullptr both for an index past the end and for a block of another kind, so callers need
// one test.
template <class Block>
Block* block_at(std::vector<ContentBlock>& content, std::size_t index) {
  if (index >= content.size()) return nullptr;
  return std::get_if<Block>(&content[index].value);
}

// The streamed text of the block at `index`; `index` is that of a block
// that exists, so the table grows no larger than the message.
TextParts& text_of(std::vector<TextParts>& texts, std::size_t index) {
  if (texts.size() < index + 1) texts.resize(index + 1);
  return texts[index];
}

}  // namespace

void ensure_index(std::vector<ContentBlock>& content, std::size_t index, ContentBlock block) {
  // With one block present and index 3, the resize makes four slots: 1 and 2 stay as empty text
  // gaps and 3 is overwritten below. An index already in use skips the resize.
  if (content.size() < index + 1) content.resize(index + 1, ContentBlock(ContentBlock::Text{}));
  content[index] = std::move(block);
}

void StreamState::place(std::size_t index, ContentBlock block) {
  ensure_index(content, index, std::move(block));
  // Without this, text streamed for the replaced block would be joined to the new one in finish. A
  // shorter table holds nothing for this index yet.
  if (index < texts.size()) texts[index].clear();
}

base::Result<void> StreamState::check(const AnthropicEvent& event) const {
  const auto* start = std::get_if<AnthropicEvent::ContentBlockStart>(&event.value);
  // With 3 blocks present, index 4099 passes and 4100 is refused.
  if (start == nullptr || start->index <= content.size() + kMaxBlockIndexGap) return {};
  return base::Err(
      base::invalid_value("integer `" + std::to_string(start->index) + "`",
                          "a block index at most " + std::to_string(kMaxBlockIndexGap) +
                              " past the current block count " + std::to_string(content.size())));
}

base::Result<void> StreamState::within_bounds(const AnthropicEvent& event) const {
  const auto* start = std::get_if<AnthropicEvent::ContentBlockStart>(&event.value);
  if (start == nullptr || start->index < kMaxReplyBlocks) return {};
  return base::Err(
      too_many_reply_blocks("content_block_start at index " + std::to_string(start->index)));
}

void StreamState::process_event(AnthropicEvent event, std::vector<StreamEvent>& out) {
  // Both tests come before the visit so that a refused start leaves content, the tables and out
  // untouched. The error itself is dropped here; a caller that wants to report it has to run the
  // two tests first.
  if (!within_bounds(event) || !check(event)) return;
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AnthropicEvent::MessageStart>) {
          if (const auto& u = e.message.usage) {
            usage.input_tokens = u->input_tokens.value_or(0);
            usage.output_tokens = u->output_tokens.value_or(0);
            usage.cache_creation_input_tokens = u->cache_creation_input_tokens;
            usage.cache_read_input_tokens = u->cache_read_input_tokens;
          }
        } else if constexpr (std::is_same_v<E, AnthropicEvent::ContentBlockStart>) {
          const std::size_t index = e.index;
          AnthropicContentBlock& block = e.content_block;
          if (block.type == "text") {
            place(index, ContentBlock::Text{});
          } else if (block.type == "thinking") {
            place(index, ContentBlock::Thinking{});
          } else if (block.type == "tool_use") {
            std::string id = block.id.value_or("");
            std::string name = block.name.value_or("");
            // The input sent with the start event stands unless argument text arrives later and
            // parses; without one the call gets an empty object, not null.
            nlohmann::json input =
                block.input ? std::move(*block.input) : nlohmann::json(nlohmann::json::object());
            place(index, ContentBlock::ToolUse{id, name, std::move(input)});
            if (tool_inputs.size() < index + 1) tool_inputs.resize(index + 1);
            // An index can be started twice; arguments left from an earlier tool use must not run
            // into the new ones.
            tool_inputs[index].clear();
            out.emplace_back(ToolCallStart{id});
            out.emplace_back(ToolUseStart{std::move(id), std::move(name)});
          }
        } else if constexpr (std::is_same_v<E, AnthropicEvent::ContentBlockDelta>) {
          const std::size_t index = e.index;
          AnthropicDelta& delta = e.delta;
          if (delta.type == "text_delta" && delta.text) {
            // Testing the block first keeps text_of from growing the table for an index with no
            // block. The append also has to precede the move below.
            if (block_at<ContentBlock::Text>(content, index) != nullptr) {
              text_of(texts, index).append(*delta.text);
            }
            out.emplace_back(TextDelta{std::move(*delta.text)});
          } else if (delta.type == "thinking_delta" && delta.thinking) {
            if (block_at<ContentBlock::Thinking>(content, index) != nullptr) {
              text_of(texts, index).append(*delta.thinking);
            }
            out.emplace_back(ThinkingDelta{std::move(*delta.thinking)});
          } else if (delta.type == "input_json_delta" && delta.partial_json) {
            if (index < tool_inputs.size()) tool_inputs[index].append(*delta.partial_json);
            const auto* tool_use = block_at<ContentBlock::ToolUse>(content, index);
            out.emplace_back(ToolInputDelta{tool_use ? tool_use->id : std::string(),
                                            std::move(*delta.partial_json)});
          } else if (delta.type == "signature_delta" && delta.signature) {
            if (auto* thinking = block_at<ContentBlock::Thinking>(content, index)) {
              if (delta.signature->empty()) {
                thinking->signature.reset();
              } else {
                thinking->signature = std::move(*delta.signature);
              }
            }
          }
        } else if constexpr (std::is_same_v<E, AnthropicEvent::ContentBlockStop>) {
          const std::size_t index = e.index;
          // No collected text leaves the input from the start event in place, as does text that
          // fails to parse.
          if (index < tool_inputs.size() && !tool_inputs[index].empty()) {
            auto input = base::parse_strict_json_value(tool_inputs[index].view());
            if (input) {
              // The slot may hold another kind by now, since place clears texts but not
              // tool_inputs.
              if (auto* tool_use = block_at<ContentBlock::ToolUse>(content, index)) {
                tool_use->input = std::move(*input);
              }
            }
          }
        } else if constexpr (std::is_same_v<E, AnthropicEvent::MessageDelta>) {
          if (e.delta.stop_reason) stop_reason = stop_reason_of(*e.delta.stop_reason);
          // The count replaces the earlier one instead of being added to it; an absent count keeps
          // it.
          if (e.usage && e.usage->output_tokens) usage.output_tokens = *e.usage->output_tokens;
        } else if constexpr (std::is_same_v<E, AnthropicEvent::Error>) {
          out.emplace_back(
              Error{LlmError::stream_error(e.error.message.value_or("Unknown error")).answered()});
        }
      },
      std::move(event.value));
}

AssistantMessage StreamState::finish() {
  for (std::size_t i = 0; i < texts.size() && i < content.size(); ++i) {
    if (texts[i].empty()) continue;
    if (auto* text = std::get_if<ContentBlock::Text>(&content[i].value)) {
      join_text(text->text, texts[i]);
    } else if (auto* thinking = std::get_if<ContentBlock::Thinking>(&content[i].value)) {
      join_text(thinking->thinking, texts[i]);
    }
  }
  // The text must be joined before this move. A moved-from vector has no promised content, hence
  // the clear that follows.
  AssistantMessage message{std::move(content), stop_reason, usage};
  content.clear();
  texts.clear();
  tool_inputs.clear();
  return message;
}

}  // namespace tessaron::ai
