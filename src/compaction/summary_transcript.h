#pragma once

// The plain-text transcript of a slice of history that a summary is written
// from.

#include <cstddef>
#include <span>
#include <string>

#include "ai/message.h"

namespace tessaron::compaction {

// One entry per message, entries separated by an empty line:
//
//   User: <trimmed text>
//   Assistant: <trimmed text>
//   [tool_use:read] {"path":"a.txt"}
//   User: [tool_result:call_1] <result text>
//
// Blocks of one message are joined with a line feed; images read
// "[image:image/png]" (user) or "[image]" (assistant); tool inputs are cut at
// 500 characters of compact sorted JSON and tool results at
// `max_result_chars` characters (never inside a character). Blank texts and
// reasoning blocks are left out, and a message with nothing left gives no
// entry.
std::string render_messages_for_summary(std::span<const ai::Message> messages,
                                        std::size_t max_result_chars);

// Appends the transcript that `render_messages_for_summary` gives to `out`,
// growing `out` at most once.
void append_messages_for_summary(std::string& out, std::span<const ai::Message> messages,
                                 std::size_t max_result_chars);

}  // namespace tessaron::compaction
