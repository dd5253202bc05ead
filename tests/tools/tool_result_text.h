#pragma once

// The text of a tool result's first block ("" for a result without blocks),
// for tests that check what a tool answered. Throws (failing the test) when
// the first block is not text.

#include <string>
#include <variant>

#include "tools/tool.h"

namespace tessaron::tools {

inline std::string text_of(const ToolResult& result) {
  if (result.content.empty()) return "";
  return std::get<ToolContent::Text>(result.content.front().value).text;
}

}  // namespace tessaron::tools
