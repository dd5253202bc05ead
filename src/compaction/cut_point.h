#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "ai/message.h"

namespace tessaron::compaction {

// The index of the first message to keep verbatim when compacting
// `messages`, or 0 when nothing is to be cut. Walking back from the last
// message, j is the message at which the estimated tokens first reach
// `keep_recent_tokens` (none: 0). The cut is then the first user turn or
// tool-call pair start at or after j; else the nearest tool-call pair start
// before j; else the nearest user turn before j; else 0. A kept tail thus
// begins with a user turn or with a call whose results follow it.
std::size_t find_cut_point(std::span<const ai::Message> messages, std::uint32_t keep_recent_tokens);

// As above, for a history that has the shape of `messages` (the same kinds of
// messages and blocks, in the same order) but whose message i is estimated at
// `tokens_at(i)` tokens. `tokens_at` is called for the last messages only,
// from the end, until the keep is reached.
std::size_t find_cut_point(std::span<const ai::Message> messages, std::uint32_t keep_recent_tokens,
                           const std::function<std::uint32_t(std::size_t)>& tokens_at);

}  // namespace tessaron::compaction
