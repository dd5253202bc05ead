/*
 * Prices messages from byte lengths alone: a message is taken apart into blocks, each block gets a
 * count by its kind, and the counts are added up again. estimate_history_tokens walks the
 * messages, estimate_message_tokens separates user from assistant ones, and the helpers above them
 * price single blocks. Rounding up happens per text, before adding, so many short texts count for
 * more than the same bytes in one piece.
 */
#include "compaction/token_estimate.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "base/json_write.h"

namespace tessaron::compaction {
namespace {

constexpr std::uint32_t kImageTokens = 1000;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// ceil(bytes / 4), saturated.
std::uint32_t quarter(std::size_t bytes) {
  // Adds the remainder as a separate step because bytes + 3 could wrap near the top of size_t. 5
  // bytes give 1 + 1 = 2, 8 give 2 and 0 give 0.
  const std::size_t q = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::size_t>(q, kMax));
}

// Saturating 32-bit sum: a history too big to count must not look small.
class Total {
 public:
  // Compares with the room left, since value_ + tokens could itself wrap: 10 below kMax, adding 10
  // lands on kMax and adding 11 is held there.
  void add(std::uint32_t tokens) { value_ = tokens > kMax - value_ ? kMax : value_ + tokens; }
  std::uint32_t value() const { return value_; }

 private:
  std::uint32_t value_ = 0;
};

std::uint32_t tool_result_tokens(const ai::ToolResultContent& content) {
  if (const auto* text = std::get_if<ai::ToolResultContent::Text>(&content.value)) {
    return quarter(text->size());
  }
  Total total;
  for (const ai::ToolResultBlock& block : std::get<ai::ToolResultContent::Blocks>(content.value)) {
    if (const auto* text = std::get_if<ai::ToolResultBlock::Text>(&block.value)) {
      total.add(quarter(text->text.size()));
    } else {
      total.add(kImageTokens);
    }
  }
  return total.value();
}

std::uint32_t user_block_tokens(const ai::UserContentBlock& block) {
  if (const auto* text = std::get_if<ai::UserContentBlock::Text>(&block.value)) {
    return quarter(text->text.size());
  }
  if (const auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&block.value)) {
    return tool_result_tokens(result->content);
  }
  // Any block that is neither text nor a tool result ends up here and is priced as an image.
  return kImageTokens;
}

std::uint32_t assistant_block_tokens(const ai::ContentBlock& block) {
  struct Visitor {
    std::uint32_t operator()(const ai::ContentBlock::Text& b) const {
      return quarter(b.text.size());
    }
    std::uint32_t operator()(const ai::ContentBlock::Image&) const { return kImageTokens; }
    std::uint32_t operator()(const ai::ContentBlock::ToolUse& b) const {
      Total total;
      // Input and name are rounded separately: 9 and 5 bytes give 3 + 2 = 5, not the 4 of 14 bytes
      // together.
      total.add(quarter(base::compact_json_length(b.input)));
      total.add(quarter(b.name.size()));
      return total.value();
    }
    std::uint32_t operator()(const ai::ContentBlock::Thinking& b) const {
      return quarter(b.thinking.size());
    }
    std::uint32_t operator()(const ai::ContentBlock::RedactedThinking&) const { return 0; }
  };
  // std::visit needs an overload for each alternative, so a new kind of assistant block does not
  // compile until it is given a count.
  return std::visit(Visitor{}, block.value);
}

}  // namespace

std::uint32_t estimate_message_tokens(const ai::Message& message) {
  Total total;
  if (const auto* user = std::get_if<ai::Message::User>(&message.value)) {
    if (const auto* text = std::get_if<ai::UserContent::Text>(&user->content.value)) {
      return quarter(text->size());
    }
    for (const ai::UserContentBlock& block :
         std::get<ai::UserContent::Blocks>(user->content.value)) {
      total.add(user_block_tokens(block));
    }
    return total.value();
  }
  for (const ai::ContentBlock& block : std::get<ai::Message::Assistant>(message.value).content) {
    total.add(assistant_block_tokens(block));
  }
  return total.value();
}

std::uint32_t estimate_history_tokens(std::span<const ai::Message> messages) {
  Total total;
  for (const ai::Message& message : messages) total.add(estimate_message_tokens(message));
  return total.value();
}

}  // namespace tessaron::compaction
