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

// The place a call of `tool_name` acts on, resolved once
// (base::resolve_file_target) from the path the tool itself names for the
// call, so that whoever judges the call and the tool itself act on one
// place, however long its path: for "write", "edit" and "read" the file
// "file_path", for "ls" the folder "path", else `cwd`; a path anchored to
// `cwd` (util::resolve_path) and made absolute against the process's
// directory by the resolution alone. Whoever judges the call judges its
// path(); the tool, handed it in ToolContext::file_target, acts only
// through it (call_target). Null for any other tool, or a file tool's call
// without a string "file_path". A path the system cannot resolve fails with
// the text the tool answers with ("Error creating directories: <the
// system's text>" for a write, "Error editing file: <…>" for an edit,
// "Error reading file: <…>" for a read; for an ls "Path not found: <path>"
// where nothing is there, else "Cannot read directory: <…>"), and
// `stopped_at`, when given, receives where the resolution stopped
// (base::resolve_file_target): such a call is refused, and a judge that
// must not tell what lies outside its bounds judges that place first.
base::Result<std::shared_ptr<base::FileTarget>, std::string> resolve_call_target(
    std::string_view tool_name, const nlohmann::json& arguments, const std::filesystem::path& cwd,
    std::string* stopped_at = nullptr);

// The held target a tool's call acts on, `path` being the tool's own path
// for the call (resolve_call_target's, before it is made absolute): the one
// in `context` where a caller judged the call, else resolve_call_target
// now. A judged target resolved for another path than `path` is refused,
// never resolved again: "<the tool's error prefix><key> is not the path
// that was checked" ("Error writing file: file_path …", "Error editing
// file: file_path …", "Error reading file: file_path …", "Cannot read
// directory: path …").
base::Result<std::shared_ptr<base::FileTarget>, std::string> call_target(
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
