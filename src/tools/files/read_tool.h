#pragma once

// The "read" tool: a slice of a text file as numbered lines, capped at 400
// lines and 16384 bytes, with a hint that says how to read on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/path_resolution.h"
#include "base/result.h"
#include "tools/files/file_io.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

class ReadTool final : public Tool {
 public:
  // Reads the whole regular file open at `fd` (the call's entry, looked at
  // as `size` bytes long), at most `cap` bytes; read_capped_open_file
  // unless a test sees unreadable files (running as root).
  using Reader = std::function<base::Result<std::string, FileReadError>(int fd, std::size_t cap,
                                                                        std::size_t size)>;

  explicit ReadTool(std::filesystem::path cwd, Reader reader = read_capped_open_file)
      : cwd_(std::move(cwd)), reader_(std::move(reader)) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  Reader reader_;
};

// The size cap of a file read, and the larger one of a guidance document.
// Both count the bytes actually read: a file that reports a smaller size
// (as a link to a file under /proc does) is refused once it reads past it.
inline constexpr std::uint64_t kMaxReadFileBytes = 8388608;
inline constexpr std::uint64_t kMaxGuidanceDocBytes = kMaxWholeFileBytes;

// True when the last component of `path` is "skill.md", "agents.md",
// "claude.md" or "gemini.md" in any ASCII letter case. Such guidance
// documents are read up to kMaxGuidanceDocBytes rather than
// kMaxReadFileBytes and never get a continuation hint.
bool is_unbounded_guidance_doc(const std::filesystem::path& path);

// Everything after argument parsing and resolution: the file `target`
// names (resolve_call_target of a read), looked at as the resolution found
// it and read through the entry it holds (files::open_entry), so however
// long `path` (the call's path, as shown in messages) is; the bytes it
// held when it was looked at, at most (a file written to meanwhile is read
// as it stood then). `offset` is 1-based (at least 1), `limit` 1..400.
// `reader` reads the file's bytes.
ToolResult read_file_content(base::FileTarget& target, const std::filesystem::path& path,
                             std::uint64_t offset, std::uint64_t limit,
                             const ReadTool::Reader& reader = read_capped_open_file);

}  // namespace tessaron::tools::files
