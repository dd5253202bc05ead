/*
 * Converts a finished tool result into the block that answers its call, cutting wordy successes
 * down to one line. The tool's name selects the summary, and a missing summary means that the
 * content is kept. Errors bypass the shortening, so their text stays whole. What remains, or a
 * placeholder for empty content, is then moved piece by piece into the conversation's own block
 * types.
 */
#include "agent/tool_result_block.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tessaron::agent {
namespace {

// The string member `key` of `object`, or `fallback`.
std::string string_member(const nlohmann::json& object, const char* key, std::string fallback) {
  auto found = object.find(key);
  if (found != object.end() && found->is_string()) return found->get<std::string>();
  return fallback;
}

// Invalid JSON gives a discarded value instead of an exception, so callers must test is_object()
// before looking up members.
nlohmann::json parse_json(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The shortened text of a successful result whose first block holds `text`,
// or nullopt to keep the content.
std::optional<std::string> summary_of(std::string_view tool_name, const std::string& text,
                                      const tools::ToolContent& first) {
  const std::string_view trimmed = base::trim_unicode(text);
  // Decided before the tool's name matters, so a blank result of "edit" gives "edit: success", not
  // "write/edit: success".
  if (trimmed.empty() || trimmed == "(no output)") return std::string(tool_name) + ": success";

  if (tool_name == "edit" || tool_name == "write") {
    std::string_view first_line = text;
    const bool multi_line = text.find('\n') != std::string::npos;
    if (multi_line) first_line = first_line.substr(0, text.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
    first_line = base::trim_unicode(first_line);
    // Reached when the first line is blank but a later one is not, as in "\nSaved".
    if (first_line.empty()) return std::string("write/edit: success");
    // A line feed at the end alone does not count as a second line: "Saved\n" trims to "Saved",
    // equals the first line and is kept as it is. "Saved\r\n3 lines" gives "Saved".
    if (multi_line && base::trim_end_unicode(text) != first_line) return std::string(first_line);
    return std::nullopt;
  }
  if (tool_name == "render_ui") return summarize_render_ui_result(first);
  if (tool_name == "preview_file" || tool_name == "preview_media") {
    const nlohmann::json parsed = parse_json(text);
    if (!parsed.is_object()) return std::nullopt;
    return std::string(tool_name) + ": " + string_member(parsed, "mediaType", "media") +
           " ready (" + string_member(parsed, "fileName", "unknown") + ")";
  }
  return std::nullopt;
}

ai::ImageMediaType image_type_of(std::string_view media_type) {
  if (media_type == "image/png") return ai::ImageMediaType::kPng;
  if (media_type == "image/gif") return ai::ImageMediaType::kGif;
  if (media_type == "image/webp") return ai::ImageMediaType::kWebp;
  return ai::ImageMediaType::kJpeg;
}

}  // namespace

std::optional<std::string> summarize_render_ui_result(const tools::ToolContent& first_block) {
  const auto* text = std::get_if<tools::ToolContent::Text>(&first_block.value);
  if (text == nullptr) return std::nullopt;
  const nlohmann::json parsed = parse_json(text->text);
  if (!parsed.is_object()) return std::nullopt;
  auto code = parsed.find("code");
  if (code == parsed.end() || !code->is_string()) return std::nullopt;
  const std::string kind = string_member(parsed, "type", "visual");
  // The trimmed text is copied within this statement because the string it is taken from is a
  // temporary.
  const std::string title(base::trim_unicode(string_member(parsed, "title", "")));
  if (title.empty()) return "render_ui: " + kind + " ready";
  return "render_ui: " + kind + " ready: " + title;
}

ai::UserContentBlock make_tool_result(std::string_view tool_use_id, std::string_view tool_name,
                                      tools::ToolResult result) {
  if (!result.is_error && !result.content.empty()) {
    const tools::ToolContent& first = result.content.front();
    if (const auto* text = std::get_if<tools::ToolContent::Text>(&first.value)) {
      if (auto summary = summary_of(tool_name, text->text, first)) {
        // This ends the life of what `first` and `text` refer to, so neither may be used
        // afterwards; the summary owns its string.
        result.content.clear();
        result.content.push_back(tools::ToolContent::text(std::move(*summary)));
      }
    }
  }
  if (result.content.empty()) result.content.push_back(tools::ToolContent::text("(no output)"));

  ai::ToolResultContent::Blocks blocks;
  blocks.reserve(result.content.size());
  for (tools::ToolContent& content : result.content) {
    if (auto* text = std::get_if<tools::ToolContent::Text>(&content.value)) {
      blocks.push_back(ai::ToolResultBlock::Text{std::move(text->text)});
    } else {
      // std::get throws for an alternative other than Image, so a new kind of content needs its
      // own branch here.
      auto& image = std::get<tools::ToolContent::Image>(content.value);
      ai::ImageSource source;
      // The data is passed on without encoding, so it must already be base64 when the tool returns
      // it.
      source.type = "base64";
      source.media_type = image_type_of(image.media_type);
      source.data = std::move(image.data);
      blocks.push_back(ai::ToolResultBlock::Image{std::move(source)});
    }
  }
  return ai::UserContentBlock::ToolResult{std::string(tool_use_id), std::move(blocks),
                                          result.is_error};
}

}  // namespace tessaron::agent
