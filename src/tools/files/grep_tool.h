#pragma once

// The "grep" tool: searches file contents with ripgrep (a companion `rg`
// beside the executable, else `rg` on PATH) or, failing both, `grep`, and
// hands back the program's own output lines, capped and annotated.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/spawn.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

// Whether a program can be found; the default runs `which NAME`.
using CommandProbe = std::function<bool(const std::string& name)>;
bool command_exists(const std::string& name, base::ChildOps& ops = base::posix_child_ops());

// The argument lists. The pattern follows "-e" and the target follows "--",
// so neither can be taken for an option. `only_its_own_files` keeps
// ripgrep to the target folder's own files (--max-depth 1).
std::vector<std::string> build_rg_args(const std::string& pattern, const std::string& target,
                                       const std::optional<std::string>& include, bool ignore_case,
                                       bool only_its_own_files = false);
std::vector<std::string> build_grep_args(const std::string& pattern, const std::string& target,
                                         const std::optional<std::string>& include,
                                         bool ignore_case);

// Formats a program's standard output as it arrives: non-empty lines only,
// each decoded lossily and clipped, the first that fit 100 lines and 16384
// bytes kept, the rest only counted.
class SearchOutputFormatter {
 public:
  void feed(std::string_view bytes);
  // Ends the input and returns the formatted text ("" without lines), its
  // notes followed by `more_notes`.
  std::string finish(const std::vector<std::string>& more_notes = {});
  // True while every line seen is empty or white space.
  bool blank() const { return blank_; }

 private:
  void take_line(std::string_view raw);

  std::string partial_;
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;       // joined size of kept_ with line feeds
  std::optional<std::string> edge_;  // fits only as the very last line
  std::size_t total_ = 0;
  std::size_t clipped_ = 0;
  bool truncated_ = false;
  bool blank_ = true;
};

class GrepTool final : public Tool {
 public:
  // `clock` times the 30-second limit; `probe` decides whether `rg` is on
  // PATH (asked on every call without a companion `rg`; by default
  // command_exists through `child_ops`); `child_ops` starts, watches and
  // reaps the search program.
  GrepTool(std::filesystem::path cwd, std::optional<std::filesystem::path> bin_dir,
           const base::Clock& clock = base::real_clock(), CommandProbe probe = {},
           base::ChildOps& child_ops = base::posix_child_ops())
      : cwd_(std::move(cwd)),
        bin_dir_(std::move(bin_dir)),
        clock_(clock),
        probe_(probe ? std::move(probe) : CommandProbe([&child_ops](const std::string& name) {
          return command_exists(name, child_ops);
        })),
        child_ops_(child_ops) {}

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  // A NUL byte in pattern, path or include ends the call first with
  // "Parameter {} must not contain a NUL byte". On time-out or cancellation
  // the program is not signalled: its pipes are closed and it is reaped in
  // the background when it exits. A failed read of its output or a failed
  // wait ends the call with "Error: {error}", the program treated the same
  // way.
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  std::optional<std::filesystem::path> bin_dir_;
  const base::Clock& clock_;
  CommandProbe probe_;
  base::ChildOps& child_ops_;
};

}  // namespace tessaron::tools::files
