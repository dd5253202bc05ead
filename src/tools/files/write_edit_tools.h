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

// The file a call of `tool_name` writes or reads, or the folder it lists,
// resolved once (util::resolve_file_target) against `cwd` as the tool
// resolves it, so that whoever judges the call and the tool itself act on
// one place, however long its path: the judge judges its path(), the tool
// is handed it in ToolContext::file_target and acts through it. For
// "write", "edit" and "read" the file is "file_path"; for "ls" the folder is
// "path", else `cwd`. Null for any other tool, or a file tool's call without
// a string "file_path". A path the system cannot resolve fails with the
// text the tool answers with ("Error creating directories: <the system's
// text>" for a write, "Error editing file: <…>" for an edit, "Error reading
// file: <…>" for a read; for an ls "Path not found: <path>" where nothing
// is there, else "Cannot read directory: <…>"): such a call is refused, not
// judged.
base::Result<std::shared_ptr<util::FileTarget>, std::string> resolve_call_target(
    std::string_view tool_name, const nlohmann::json& arguments, const std::filesystem::path& cwd);

// True for the tools whose call target (resolve_call_target) names a place
// they only read or list: "read" and "ls".
bool reads_without_writing(std::string_view tool_name);

// The held target a tool's call acts on: the one in `context` when its
// caller judged this call (resolved for `path`, the tool's own path),
// else resolve_call_target now.
base::Result<std::shared_ptr<util::FileTarget>, std::string> call_target(
    std::string_view tool_name, const nlohmann::json& arguments, const std::filesystem::path& cwd,
    const std::filesystem::path& path, const ToolContext& context);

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
