#pragma once

// The built-in tools that declare places, by name, for tests that judge a
// call without the tool at hand (or stand in for one by its name).

#include <memory>
#include <string_view>
#include <vector>

#include "tools/files/glob_tool.h"
#include "tools/files/grep_tool.h"
#include "tools/files/ls_tool.h"
#include "tools/files/presentation_tools.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"
#include "tools/ocr/ocr_tool.h"
#include "tools/tool.h"

namespace tessaron::tools {

// The built-in file tool named `name` (its cwd "/"); null for any other.
inline std::shared_ptr<const Tool> builtin_named(std::string_view name) {
  static const std::vector<std::shared_ptr<Tool>> builtins = {
      std::make_shared<files::ReadTool>("/"),
      std::make_shared<files::WriteTool>("/"),
      std::make_shared<files::EditTool>("/"),
      std::make_shared<files::LsTool>("/"),
      std::make_shared<files::GlobTool>("/"),
      std::make_shared<files::GrepTool>("/", std::nullopt),
      std::make_shared<files::PreviewMediaTool>("/"),
      std::make_shared<ocr::OcrTool>("/", ocr::OcrServices{}),
  };
  for (const auto& tool : builtins) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

// The places the built-in tool named `name` declares (Tool::places); none
// for any other name.
inline const ToolPlaces& places_of(std::string_view name) {
  if (const auto tool = builtin_named(name)) return tool->places();
  static const ToolPlaces none;
  return none;
}

}  // namespace tessaron::tools
