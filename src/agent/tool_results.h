#pragma once

// Fitting a turn's tool results into the history: binary payloads become a
// notice, and oversize texts are saved to a file (see tool_result_spill.h)
// and replaced by a preview with the file's path. The turn's events carried
// the full results; only the history is shortened.
//
// Lengths are counted in characters (Unicode scalar values). A result is
// measured and saved by its text: a plain text, or the texts of a list of
// text blocks joined by line feeds (a replacement of a list is a list of one
// text block). A text holding "<persisted-output>" was shortened before and
// is never shortened again, except the notice made for binary payloads in
// the same pass. Results of the read tools ("read", "read_file") are never
// saved.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "agent/run_environment.h"
#include "ai/message.h"
#include "tools/tool.h"

namespace tessaron::agent {

// Above this many characters a single text result is saved.
inline constexpr std::size_t kMaxToolResultChars = 100000;
// Above this many characters in all of a turn's single-text results, the
// largest ones are saved until the total fits.
inline constexpr std::size_t kMaxTurnToolResultChars = 200000;
// Characters of a saved text kept as its preview.
inline constexpr std::size_t kToolResultPreviewChars = 1500;

// How a result holds its single text: the content is a plain text, or a list
// of exactly one text block. A replacement keeps the form.
enum class TextResultMode { kPlainText, kOneBlock };

// Shapes the result blocks of one turn (block i answers `calls[i]`):
//  1. each block with a non-text block in its list content becomes one text
//     block: the "<persisted-output>" notice of the omitted binary payloads,
//     with the texts it held under "Preserved text blocks:";
//  2. each text (that notice included) of more than kMaxToolResultChars
//     characters (not of a read tool) is saved and replaced
//     (replace_tool_result_text);
//  3. while the turn's total of text_result_char_count exceeds
//     kMaxTurnToolResultChars, the largest remaining texts (not of a read
//     tool; equal sizes in block order) are saved and replaced.
// `tool_use_id` and `is_error` never change. Never fails: a text that cannot
// be saved is replaced by a preview that says so.
std::vector<ai::UserContentBlock> prepare_tool_results_for_history(
    std::span<const tools::ToolCall> calls, std::vector<ai::UserContentBlock> blocks,
    const RunEnvironment& env);

// Saves `text` (the block's single text, held in `mode`) and replaces it by
// the "<persisted-output>" preview: the first kToolResultPreviewChars
// characters, cut after the last line feed of that prefix when one stands at
// a byte position above 750, followed by "..." when the text was longer.
// Anything but a "tool_result" block is left alone.
void replace_tool_result_text(ai::UserContentBlock& block, TextResultMode mode,
                              std::string_view text, const RunEnvironment& env);

// The character count of the text of a "tool_result" block (plain text, or
// the texts of a list of text blocks joined by line feeds); 0 for anything
// else.
std::size_t text_result_char_count(const ai::UserContentBlock& block);

}  // namespace tessaron::agent
