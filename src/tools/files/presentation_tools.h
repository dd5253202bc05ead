#pragma once

// Two tools whose answer the host presents: "preview_media" names a local
// image, audio or video file to show or play; "render_ui" hands over a piece
// of visual content to render. Both answer with one compact JSON object.

#include <filesystem>

#include "tools/tool.h"

namespace tessaron::tools::files {

class PreviewMediaTool final : public Tool {
 public:
  explicit PreviewMediaTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  std::optional<std::string> prompt_snippet() const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
};

class RenderUiTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  std::optional<std::string> prompt_snippet() const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;
};

}  // namespace tessaron::tools::files
