#pragma once

// The "write" tool (replace a file's whole content, creating it and its
// parent directories) and the "edit" tool (replace an exact piece of text in
// an existing file). With a checkpoint session attached, both save the
// prior state of the file they act on (the place resolved) to the current
// turn just before changing it; a failed save is logged and the change goes
// ahead.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/path_resolution.h"
#include "base/result.h"
#include "tools/backup/backup_manager.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

class WriteTool final : public Tool {
 public:
  explicit WriteTool(std::filesystem::path cwd,
                     std::shared_ptr<backup::BackupManager> backup = nullptr)
      : cwd_(std::move(cwd)), backup_(std::move(backup)) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  std::shared_ptr<backup::BackupManager> backup_;
};

class EditTool final : public Tool {
 public:
  explicit EditTool(std::filesystem::path cwd,
                    std::shared_ptr<backup::BackupManager> backup = nullptr)
      : cwd_(std::move(cwd)), backup_(std::move(backup)) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  std::shared_ptr<backup::BackupManager> backup_;
};

}  // namespace tessaron::tools::files
