#pragma once

// The "write" tool (replace a file's whole content, creating it and its
// parent directories) and the "edit" tool (replace an exact piece of text in
// an existing file). With a checkpoint session attached, both save the
// file's prior state to the current turn just before changing it; a failed
// save is logged and the change goes ahead.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/backup/backup_manager.h"
#include "tools/tool.h"
#include "tools/util/scratch_folders.h"

namespace tessaron::tools::files {

// The file a call of `tool_name` writes, resolved once
// (util::resolve_file_target) against `cwd` as the tool resolves it, so
// that whoever judges the call and the tool itself act on one place: the
// judge judges its path(), the tool is handed it in ToolContext::file_target
// and writes through it. Null for a call that writes no file: any tool but
// "write" and "edit", or no string "file_path". A path the system cannot
// resolve fails with the text the tool answers with ("Error creating
// directories: <the system's text>" for a write, "Error editing file:
// <the system's text>" for an edit): such a call is refused, not judged.
base::Result<std::shared_ptr<util::FileTarget>, std::string> resolve_call_target(
    std::string_view tool_name, const nlohmann::json& arguments, const std::filesystem::path& cwd);

class WriteTool final : public Tool {
 public:
  explicit WriteTool(std::filesystem::path cwd,
                     std::shared_ptr<backup::BackupManager> backup = nullptr)
      : cwd_(std::move(cwd)), backup_(std::move(backup)) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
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
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  std::shared_ptr<backup::BackupManager> backup_;
};

}  // namespace tessaron::tools::files
