#pragma once

// The "glob" tool: paths below a directory that match a glob pattern
// (base/glob.h), at most 200, sorted by bytes.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

// One entry of a directory, as the walk sees it.
struct GlobDirEntry {
  std::string name;        // raw bytes
  bool directory = false;  // a real directory (a link to one is not)
};

// Reads the entries of one directory, held open at `dir_fd` (an O_PATH
// descriptor; `dir` is its path as the walk shows it, which may be longer
// than the system takes); fails with the system's error text. The default
// opens the folder for reading through the descriptor; tests replace it to
// see unreadable directories when running as root.
using GlobDirReader = std::function<base::Result<std::vector<GlobDirEntry>, std::string>(
    int dir_fd, const std::string& dir)>;

class GlobTool final : public Tool {
 public:
  explicit GlobTool(std::filesystem::path cwd, GlobDirReader reader = {});

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  // Only `pattern` is pattern syntax: the base directory (`path`, or the
  // working directory) is taken literally. The walk is depth first, each
  // directory's entries in byte order; links to directories are not
  // descended by wildcards or `**`. Each folder is held open and the next
  // opened in it, so a tree is walked however deep its paths go. A missing
  // directory on the way is no match; a directory that exists but cannot
  // be read or entered, or a name that cannot be looked at, ends the call
  // with an error that names it ("attempting to read `<path>` resulted in
  // an error: <the system's text>"), never "No files matched". A trailing `**` yields the directory
  // where it stands and every directory below it (no files). Syntax-error positions count
  // characters in the text of the base directory joined with the pattern.
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  GlobDirReader reader_;
};

}  // namespace tessaron::tools::files
