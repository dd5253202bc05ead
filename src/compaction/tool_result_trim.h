#pragma once

// Trimming of large tool results in the older part of a history, so that the
// history kept after a compaction stays small. A trimmed result reads
//
//   [旧工具结果已裁剪]
//   原始长度约 5000 chars，仅保留前 200 chars 预览。
//
//   <the first 200 characters, trimmed>
//
// (the first number is the length in bytes, the second the smaller of that
// length and the preview size).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"

namespace tessaron::compaction {

// The first line of a trimmed tool result.
inline constexpr std::string_view kTrimmedMarkerLine = "[旧工具结果已裁剪]";

// A copy of `messages` in which every tool result longer than `threshold`
// bytes, in the user messages before the `recent_turns`-th user turn counted
// from the end, is replaced by its trimmed form (`tool_use_id` and `is_error`
// kept). With `recent_turns` or `threshold` 0, with no more than
// `recent_turns` user turns, or when that turn is the first message, the copy
// is unchanged. The input is not touched.
std::vector<ai::Message> trim_old_tool_results(std::span<const ai::Message> messages,
                                               std::size_t recent_turns, std::size_t threshold,
                                               std::size_t preview_chars);

// The index before which `trim_old_tool_results` trims (the `recent_turns`-th
// user turn from the end), or nullopt when it trims nothing: `recent_turns` or
// `threshold` is 0, or there are no more than `recent_turns` user turns (so
// the boundary is never the first message).
std::optional<std::size_t> tool_result_trim_boundary(std::span<const ai::Message> messages,
                                                     std::size_t recent_turns,
                                                     std::size_t threshold);

// The copy of `message` with its tool results trimmed, as
// `trim_old_tool_results` makes it for a message before the boundary; nullopt
// when nothing in it changes.
std::optional<ai::Message> trim_message_tool_results(const ai::Message& message,
                                                     std::size_t threshold,
                                                     std::size_t preview_chars);

// The trimmed form of one tool result's content, or nullopt when it stays as
// it is. Plain text is trimmed as text; a block list holding an image stays;
// any other block list is judged by its texts joined with line feeds and, when
// trimmed, becomes a list of one text block.
std::optional<ai::ToolResultContent> trim_tool_result_content(const ai::ToolResultContent& content,
                                                              std::size_t threshold,
                                                              std::size_t preview_chars);

// The trimmed form of a tool result's text (marker line, length line and,
// when not blank, an empty line and the preview: the first `preview_chars`
// characters, trimmed), or nullopt when the text is not longer than
// `threshold` bytes.
std::optional<std::string> trim_tool_result_text(std::string_view text, std::size_t threshold,
                                                 std::size_t preview_chars);

}  // namespace tessaron::compaction
