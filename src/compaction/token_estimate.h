#pragma once

// A cheap estimate, without a tokenizer, of how many tokens messages occupy in
// a model's context: about one token per four bytes of UTF-8 text, 1000 per
// image.

#include <cstdint>
#include <span>

#include "ai/message.h"

namespace tessaron::compaction {

// The estimated tokens of one message: ceil(bytes / 4) for each text (user
// text, text blocks, thinking, tool-result texts counted block by block), 1000
// for each image, ceil(bytes / 4) of a tool call's input written as compact
// sorted JSON plus ceil(bytes / 4) of its name; redacted thinking, roles, ids,
// flags, stop reason and usage count nothing. The sum saturates at the 32-bit
// maximum instead of wrapping.
std::uint32_t estimate_message_tokens(const ai::Message& message);

// The sum of `estimate_message_tokens` over `messages`, saturating like it.
std::uint32_t estimate_history_tokens(std::span<const ai::Message> messages);

}  // namespace tessaron::compaction
