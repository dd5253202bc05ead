#pragma once

// The "ls" tool: the entries of one directory sorted by name, a "/" after
// each directory, under an entry limit, a 51200-byte cap and a 5-second
// budget for the listing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

// One directory listing.
struct LsOutput {
  std::vector<std::string> entries;  // output order; directories end in "/"
  bool truncated = false;            // entries were left out by the limit
};

// Lists the folder open for reading at `dir_fd` (O_RDONLY | O_DIRECTORY,
// read from where its position stands; its path, however long, is never
// used): every entry but those whose own metadata (links not followed)
// cannot be read; names decoded lossily; stable-sorted by their Unicode
// lower-case form, ties by the names' bytes; the first `limit` taken.
// `cancel`, when given, is checked before each entry is taken and gives
// the error "Aborted". Other errors are the system's text for a folder
// whose reading fails before any entry; one that fails part-way gives what
// was read.
base::Result<LsOutput, std::string> list_directory(int dir_fd, std::uint64_t limit,
                                                   std::optional<std::stop_token> cancel);

class LsTool final : public Tool {
 public:
  // What lists a directory; list_directory unless a test sees unreadable
  // directories (running as root).
  using Lister = std::function<base::Result<LsOutput, std::string>(int dir_fd, std::uint64_t,
                                                                   std::optional<std::stop_token>)>;

  // `clock` times the 5-second budget and must outlive the tool and every
  // listing it starts. `before_listing`, when set, runs on the listing's
  // thread before it lists (a test seam for slow directories).
  explicit LsTool(std::filesystem::path cwd, const base::Clock& clock = base::real_clock(),
                  std::function<void()> before_listing = {}, Lister lister = list_directory)
      : cwd_(std::move(cwd)),
        clock_(clock),
        before_listing_(std::move(before_listing)),
        lister_(std::move(lister)) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  // The listing runs on a thread of its own (one of
  // base::BackgroundThreads::process_wide()); when the budget runs out the
  // call returns and the listing runs to its end unwatched, its result
  // dropped, unless the process's end stops it first.
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  const base::Clock& clock_;
  std::function<void()> before_listing_;
  Lister lister_;
};

}  // namespace tessaron::tools::files
