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

// The file a call of `tool_name` writes, resolved once
// (base::resolve_file_target) from the path the tool itself names for the
// call: its "file_path" anchored to `cwd` (util::resolve_path), made absolute
// against the process's directory by the resolution alone. Whoever judges the
// call judges its path(); the tool, handed it in ToolContext::file_target,
// acts only through it, and refuses one whose `given` is not its own path.
// Null for a call that writes no file: any tool but "write" and "edit", or
// no string "file_path". A path the system cannot resolve fails with the
// text the tool answers with ("Error creating directories: <the system's
// text>" for a write, "Error editing file: <the system's text>" for an
// edit), and `stopped_at`, when given, receives where the resolution
// stopped (base::resolve_file_target): such a call is refused, and a judge
// that must not tell what lies outside its bounds judges that place first.
base::Result<std::shared_ptr<base::FileTarget>, std::string> resolve_call_target(
    std::string_view tool_name, const nlohmann::json& arguments, const std::filesystem::path& cwd,
    std::string* stopped_at = nullptr);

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
