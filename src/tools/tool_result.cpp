/*
 * Turns tool results into JSON and reads them back. Writing walks the blocks in order and emits
 * one tagged object for each. Reading checks the outer object, then the flag, then hands the array
 * elements one by one to a block reader. Errors travel as returned values, and the first one met
 * ends the read, so a caller gets either a whole result or a single error.
 */
#include "tools/tool_result.h"

#include <utility>

#include "base/json_errors.h"

namespace tessaron::tools {
namespace {

using base::Err;
using base::Result;
using nlohmann::json;

// A required string member of a block.
Result<std::string> read_required_string(const json& object, std::string_view key) {
  const json* member = base::find_member(object, key);
  if (member == nullptr) return Err(base::missing_field(key));
  return base::read_string(*member);
}

Result<ToolContent> read_block(const json& value) {
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "internally tagged enum ToolContent"));
  }
  const json* tag = base::find_member(value, "type");
  if (tag == nullptr) return Err(base::missing_field("type"));
  if (!tag->is_string()) return Err(base::invalid_type_of(*tag, "variant identifier"));
  // A reference into `value`, not a copy; it stays valid because `value` is not changed here.
  const auto& kind = tag->get_ref<const std::string&>();
  if (kind == "text") {
    auto text = read_required_string(value, "text");
    if (!text) return Err(std::move(text).error());
    return ToolContent::text(std::move(*text));
  }
  if (kind == "image") {
    // `data` is read before `media_type`, so a block lacking both reports only `data`.
    auto data = read_required_string(value, "data");
    if (!data) return Err(std::move(data).error());
    auto media_type = read_required_string(value, "media_type");
    if (!media_type) return Err(std::move(media_type).error());
    return ToolContent::image(std::move(*data), std::move(*media_type));
  }
  // Tags are compared exactly, so "Text" or an empty tag ends up here too.
  return Err(base::unknown_variant(kind, {"text", "image"}));
}

}  // namespace

ToolContent ToolContent::text(std::string text) { return Text{std::move(text)}; }

ToolContent ToolContent::image(std::string data, std::string media_type) {
  return Image{std::move(data), std::move(media_type)};
}

ToolResult ToolResult::text(std::string text) {
  ToolResult result;
  result.content.push_back(ToolContent::text(std::move(text)));
  return result;
}

ToolResult ToolResult::error(std::string text) {
  // Built on `text`, so a failure has the same one-block shape as a success and differs only in
  // the flag.
  ToolResult result = ToolResult::text(std::move(text));
  result.is_error = true;
  return result;
}

nlohmann::json to_json(const ToolContent& block) {
  json out = json::object();
  // `get_if` gives null when the variant holds the other alternative, so one branch runs at most.
  if (const auto* text = std::get_if<ToolContent::Text>(&block.value)) {
    out["type"] = "text";
    out["text"] = text->text;
  } else if (const auto* image = std::get_if<ToolContent::Image>(&block.value)) {
    out["type"] = "image";
    out["data"] = image->data;
    out["media_type"] = image->media_type;
  }
  return out;
}

nlohmann::json to_json(const ToolResult& result) {
  json content = json::array();
  for (const auto& block : result.content) content.push_back(to_json(block));
  json out = json::object();
  out["content"] = std::move(content);
  out["is_error"] = result.is_error;
  return out;
}

base::Result<ToolResult> tool_result_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return Err(base::invalid_type_of(value, "struct ToolResult"));
  const json* content = base::find_member(value, "content");
  if (content == nullptr) return Err(base::missing_field("content"));
  if (!content->is_array()) return Err(base::invalid_type_of(*content, "a sequence"));

  ToolResult result;
  // The flag is checked before the blocks, so when both are malformed the flag's error is the one
  // reported. An absent flag leaves the default, false.
  if (const json* is_error = base::find_member(value, "is_error")) {
    auto flag = base::read_bool(*is_error);
    if (!flag) return Err(std::move(flag).error());
    result.is_error = *flag;
  }
  result.content.reserve(content->size());
  for (const auto& element : *content) {
    auto block = read_block(element);
    if (!block) return Err(std::move(block).error());
    result.content.push_back(std::move(*block));
  }
  return result;
}

}  // namespace tessaron::tools
