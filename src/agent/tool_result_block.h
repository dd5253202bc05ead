#pragma once

// How a tool's result becomes the "tool_result" block that answers its call
// in the conversation.

#include <optional>
#include <string>
#include <string_view>

#include "ai/message.h"
#include "tools/tool_result.h"

namespace tessaron::agent {

// The "tool_result" block for `result` of the call `tool_use_id` of tool
// `tool_name`; its content is always a list of blocks.
//
// A successful result whose first block is a text is shortened first:
//  - text that is blank or "(no output)" becomes "{tool_name}: success";
//  - "edit" and "write": a text of several lines becomes its trimmed first
//    line ("write/edit: success" when that line is blank);
//  - "render_ui": the summary of summarize_render_ui_result, when there is one;
//  - "preview_file", "preview_media": a JSON object becomes
//    "{tool_name}: {mediaType} ready ({fileName})" ("media", "unknown" for
//    members that are missing or not strings).
// A shortened result keeps only that one text block. Empty content (errors
// included) becomes the text "(no output)". Images become base64 image
// sources with media type "image/png", "image/gif" or "image/webp" when the
// tool named exactly that, else "image/jpeg".
ai::UserContentBlock make_tool_result(std::string_view tool_use_id, std::string_view tool_name,
                                      tools::ToolResult result);

// The one-line summary of a "render_ui" result's first block: only for a text
// that is a JSON object with a string "code". "render_ui: {type} ready:
// {title}" with the trimmed string "title", or "render_ui: {type} ready" when
// it is blank or missing; type is the string "type" member, else "visual".
std::optional<std::string> summarize_render_ui_result(const tools::ToolContent& first_block);

}  // namespace tessaron::agent
