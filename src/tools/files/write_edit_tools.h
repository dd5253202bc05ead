#pragma once

// The "write" tool (replace a file's whole content, creating it and its
// parent directories) and the "edit" tool (replace an exact piece of text in
// an existing file). With a checkpoint session attached, both save the
// prior state of the file they act on (the place resolved) to the current
// turn just before changing it; a failed save is logged and the change goes
// ahead.
//
// Each changes the file only while its call is unanswered: it opens what
// is there without truncating it, and begins its change through the call's
// gate (ToolContext::commit) right before the first byte or folder changes;
// a step whose cancel was answered first changes nothing and answers
// "Tool execution cancelled" (dropped: the cancel's answer was given).
// The content to write and the texts to match are read where the
// arguments hold them, not copied.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/path_resolution.h"
#include "base/result.h"
#include "tools/backup/backup_manager.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

class WriteTool final : public Tool {
 public:
  // `ops` is the seam of the calls that change the file (a test makes an
  // open answer late); it must outlive the tool.
  explicit WriteTool(std::filesystem::path cwd,
                     std::shared_ptr<backup::BackupManager> backup = nullptr,
                     base::FileOps& ops = base::posix_file_ops())
      : cwd_(std::move(cwd)), backup_(std::move(backup)), ops_(ops) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  std::shared_ptr<backup::BackupManager> backup_;
  base::FileOps& ops_;
};

class EditTool final : public Tool {
 public:
  // `ops` is the seam of the calls that change the file (a test makes an
  // open answer late); it must outlive the tool.
  explicit EditTool(std::filesystem::path cwd,
                    std::shared_ptr<backup::BackupManager> backup = nullptr,
                    base::FileOps& ops = base::posix_file_ops())
      : cwd_(std::move(cwd)), backup_(std::move(backup)), ops_(ops) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  std::shared_ptr<backup::BackupManager> backup_;
  base::FileOps& ops_;
};

}  // namespace tessaron::tools::files
