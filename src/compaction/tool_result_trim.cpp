/*
 * Shortens large tool results in older messages while building a new list, reading the input
 * without changing it. trim_old_tool_results gets the start of the recent part from
 * tool_result_trim_boundary, then passes each earlier message down through
 * trim_message_tool_results, trim_blocks and trim_tool_result_content to trim_tool_result_text,
 * which decides by length and writes the short form. On the way back up, nullopt means "unchanged"
 * at each level, and the top level then copies the original message.
 */
#include "compaction/tool_result_trim.h"

#include <algorithm>
#include <variant>

#include "base/text.h"
#include "compaction/char_prefix.h"
#include "compaction/history_shape.h"

namespace tessaron::compaction {
namespace {

// A copy of a user message's blocks with its tool results trimmed, or nullopt
// when none of them changes.
std::optional<ai::UserContent::Blocks> trim_blocks(const ai::UserContent::Blocks& blocks,
                                                   std::size_t threshold,
                                                   std::size_t preview_chars) {
  // Stays empty until a block changes, so a message with nothing to trim has none of its blocks
  // copied.
  std::optional<ai::UserContent::Blocks> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&blocks[i].value);
    std::optional<ai::ToolResultContent> trimmed;
    if (result != nullptr) {
      trimmed = trim_tool_result_content(result->content, threshold, preview_chars);
    }
    // The first change is at i, and the blocks before it were passed over without copying, so they
    // are caught up here. If block 2 is the first to change, blocks 0 and 1 are copied now, the
    // trimmed 2 follows, and later blocks are appended one by one.
    if (trimmed && !out) {
      out.emplace();
      out->reserve(blocks.size());
      out->assign(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!out) continue;
    if (trimmed) {
      out->emplace_back(ai::UserContentBlock::ToolResult{result->tool_use_id, std::move(*trimmed),
                                                         result->is_error});
    } else {
      out->push_back(blocks[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::size_t> tool_result_trim_boundary(std::span<const ai::Message> messages,
                                                     std::size_t recent_turns,
                                                     std::size_t threshold) {
  // A threshold of 0 switches trimming off; without this test trim_tool_result_text would shorten
  // every text that is not empty.
  if (recent_turns == 0 || threshold == 0) return std::nullopt;
  std::size_t seen = 0;
  std::optional<std::size_t> boundary;
  // The test comes before the decrement, so the body sees size - 1 down to 0 and an empty history
  // skips the loop.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!is_user_turn(messages[i])) continue;
    // With user turns at 0, 4 and 9 and recent_turns 2, index 9 makes seen 1, index 4 becomes the
    // boundary, and index 0 makes seen 3 and returns 4.
    if (++seen == recent_turns) {
      boundary = i;
    } else if (seen > recent_turns) {
      // An older user turn exists, so the boundary is not the first message.
      return boundary;
    }
  }
  // The boundary may be set by now, but no older user turn was found before it, so it is dropped.
  // With turns at 4 and 9 only and recent_turns 2, nothing is trimmed.
  return std::nullopt;
}

std::optional<ai::Message> trim_message_tool_results(const ai::Message& message,
                                                     std::size_t threshold,
                                                     std::size_t preview_chars) {
  const auto* user = std::get_if<ai::Message::User>(&message.value);
  if (user == nullptr) return std::nullopt;
  const auto* blocks = std::get_if<ai::UserContent::Blocks>(&user->content.value);
  if (blocks == nullptr) return std::nullopt;
  std::optional<ai::UserContent::Blocks> trimmed = trim_blocks(*blocks, threshold, preview_chars);
  if (!trimmed) return std::nullopt;
  return ai::Message(ai::Message::User{ai::UserContent(std::move(*trimmed))});
}

std::vector<ai::Message> trim_old_tool_results(std::span<const ai::Message> messages,
                                               std::size_t recent_turns, std::size_t threshold,
                                               std::size_t preview_chars) {
  const std::optional<std::size_t> boundary =
      tool_result_trim_boundary(messages, recent_turns, threshold);
  if (!boundary) return {messages.begin(), messages.end()};

  std::vector<ai::Message> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::optional<ai::Message> trimmed;
    if (i < *boundary) trimmed = trim_message_tool_results(messages[i], threshold, preview_chars);
    if (trimmed) {
      out.push_back(std::move(*trimmed));
    } else {
      out.push_back(messages[i]);
    }
  }
  return out;
}

std::optional<ai::ToolResultContent> trim_tool_result_content(const ai::ToolResultContent& content,
                                                              std::size_t threshold,
                                                              std::size_t preview_chars) {
  if (const auto* text = std::get_if<ai::ToolResultContent::Text>(&content.value)) {
    std::optional<std::string> trimmed = trim_tool_result_text(*text, threshold, preview_chars);
    if (!trimmed) return std::nullopt;
    return ai::ToolResultContent(std::move(*trimmed));
  }
  const auto& blocks = std::get<ai::ToolResultContent::Blocks>(content.value);
  const bool has_image = std::any_of(blocks.begin(), blocks.end(), [](const auto& block) {
    return std::holds_alternative<ai::ToolResultBlock::Image>(block.value);
  });
  // The trimmed form is a single text block, so going on would lose the image.
  if (has_image) return std::nullopt;
  // The length that counts is that of the joined text, so blocks below the threshold can exceed it
  // together: two of 600 bytes join to 1201, over a threshold of 1000.
  std::optional<std::string> trimmed =
      trim_tool_result_text(content.as_text(), threshold, preview_chars);
  if (!trimmed) return std::nullopt;
  // A block list stays a block list, just as plain text stays plain text above.
  ai::ToolResultContent::Blocks single;
  single.emplace_back(ai::ToolResultBlock::Text{std::move(*trimmed)});
  return ai::ToolResultContent(std::move(single));
}

std::optional<std::string> trim_tool_result_text(std::string_view text, std::size_t threshold,
                                                 std::size_t preview_chars) {
  if (text.size() <= threshold) return std::nullopt;
  // White space is trimmed after the cut, so the preview can hold fewer characters than the number
  // written below. A prefix of nothing but white space leaves it empty, and the text then ends
  // after the length line.
  const std::string_view preview = base::trim_unicode(char_prefix(text, preview_chars));
  std::string out(kTrimmedMarkerLine);
  out += "\n原始长度约 ";
  out += std::to_string(text.size());
  out += " chars，仅保留前 ";
  out += std::to_string(std::min(text.size(), preview_chars));
  out += " chars 预览。";
  if (!preview.empty()) {
    out += "\n\n";
    out += preview;
  }
  return out;
}

}  // namespace tessaron::compaction
