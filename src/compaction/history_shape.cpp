/*
 * Classifies messages by the kinds of their blocks, without reading the text in them. No message
 * passes both tests, since one asks for a user message and the other for an assistant one, and a
 * user message of tool results alone passes neither.
 */
#include "compaction/history_shape.h"

#include <algorithm>
#include <variant>

namespace tessaron::compaction {

bool is_user_turn(const ai::Message& message) {
  const auto* user = std::get_if<ai::Message::User>(&message.value);
  if (user == nullptr) return false;
  const auto* blocks = std::get_if<ai::UserContent::Blocks>(&user->content.value);
  if (blocks == nullptr) return true;
  // One block other than a tool result is enough. An empty block list has none, so it is no user
  // turn.
  return std::any_of(blocks->begin(), blocks->end(), [](const ai::UserContentBlock& block) {
    return !std::holds_alternative<ai::UserContentBlock::ToolResult>(block.value);
  });
}

bool starts_tool_call_pair(std::span<const ai::Message> messages, std::size_t index) {
  // Adding to index avoids size() - 1, which would wrap around for an empty history. A call in the
  // last message has no results after it and starts no pair.
  if (index + 1 >= messages.size()) return false;
  const auto* assistant = std::get_if<ai::Message::Assistant>(&messages[index].value);
  if (assistant == nullptr ||
      std::none_of(assistant->content.begin(), assistant->content.end(),
                   [](const ai::ContentBlock& block) {
                     return std::holds_alternative<ai::ContentBlock::ToolUse>(block.value);
                   })) {
    return false;
  }
  const auto* user = std::get_if<ai::Message::User>(&messages[index + 1].value);
  if (user == nullptr) return false;
  const auto* blocks = std::get_if<ai::UserContent::Blocks>(&user->content.value);
  // all_of is true for an empty list, hence the separate test.
  return blocks != nullptr && !blocks->empty() &&
         std::all_of(blocks->begin(), blocks->end(), [](const ai::UserContentBlock& block) {
           return std::holds_alternative<ai::UserContentBlock::ToolResult>(block.value);
         });
}

}  // namespace tessaron::compaction
