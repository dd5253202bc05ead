#pragma once

// The outcome of one tool call and its JSON form.
//
//   ToolResult::text("done")  -> {"content":[{"text":"done","type":"text"}],"is_error":false}
//   ToolResult::error("x")    -> {"content":[{"text":"x","type":"text"}],"is_error":true}

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tessaron::tools {

// One block of a tool's result: plain text or an image. In JSON a tagged
// object whose tag is "type": {"text": ..., "type": "text"} or
// {"data": ..., "media_type": ..., "type": "image"}.
struct ToolContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string data;        // the encoded image bytes (base64 in practice)
    std::string media_type;  // for example "image/png"
    friend bool operator==(const Image&, const Image&) = default;
  };

  std::variant<Text, Image> value;

  ToolContent() = default;
  ToolContent(Text text) : value(std::move(text)) {}     // NOLINT(google-explicit-constructor)
  ToolContent(Image image) : value(std::move(image)) {}  // NOLINT(google-explicit-constructor)

  static ToolContent text(std::string text);
  static ToolContent image(std::string data, std::string media_type);

  friend bool operator==(const ToolContent&, const ToolContent&) = default;
};

// The outcome of one tool call. A tool never fails its caller: every failure
// (bad arguments, refused paths, process errors, time-outs, cancellation) is a
// result with `is_error` set whose content says what went wrong.
struct ToolResult {
  std::vector<ToolContent> content;  // in order
  bool is_error = false;

  // A successful result holding exactly one text block (possibly empty).
  static ToolResult text(std::string text);
  // A failed result holding exactly one text block.
  static ToolResult error(std::string text);

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// The JSON form of a block: an object with sorted keys. Never throws.
nlohmann::json to_json(const ToolContent& block);

// The JSON form of a result: {"content": [...], "is_error": bool}; both keys
// are always written. Never throws.
nlohmann::json to_json(const ToolResult& result);

// Reads a result that a host sends back for a call it executed. The value
// must be an object with "content" (required, an array of blocks) and
// "is_error" (optional, a boolean when present, default false); other keys
// are ignored. Each block is an object tagged by "type": "text" needs "text",
// "image" needs "data" and "media_type"; other keys in a block are ignored;
// any other tag, or none, fails. Fails with one error text and no partial
// result. Never throws.
//
// The value arrives inside request parameters that were already parsed into a
// generic value, which keeps only the last of a key given twice; a repeated
// key therefore cannot be seen, let alone rejected, on this path.
base::Result<ToolResult> tool_result_from_json(const nlohmann::json& value);

}  // namespace tessaron::tools
