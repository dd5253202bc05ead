#pragma once

// The "grep" tool: searches file contents with ripgrep (a companion `rg`
// beside the executable, else `rg` on PATH) or, failing both, `grep`, and
// hands back the program's own output lines, capped and annotated.
//
// What the program of a folder search may read is bounded by the kernel
// to the folder judged (read_bound.h), where that bound can be added to it:
// where the kernel offers no Landlock or refuses it, the program cannot
// start under it (BoundVerdicts, decided once per program, a script in
// each folder it searches), or ripgrep's configuration runs programs of its
// own choice (--pre), the same program runs as it is, and an entry below
// the folder exchanged for a link meanwhile is then not bounded. A search
// of one file hands the program the file already open and needs no bound.
// What the program's errors quote of an ignore file's line is never shown.
// Every step of a call, finding the program and making its bound
// included, is within the call's 30 s limit and its cancel.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/spawn.h"
#include "tools/files/read_bound.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

// Whether a program can be found; the default is command_exists.
using CommandProbe = std::function<bool(const std::string& name)>;
// `name` looked up on this process's PATH, in the process (no child is
// started, so nothing is waited for): its path, none where it is not found.
std::optional<std::string> find_on_path(const std::string& name);
bool command_exists(const std::string& name);

// The argument lists. The pattern follows "-e" and the target follows "--",
// so neither can be taken for an option. `only_its_own_files` keeps
// ripgrep to the target folder's own files (--max-depth 1). GNU grep given
// an include glob for a folder names each file with a NUL after it (-Z),
// so that the glob can be matched here against the file's whole path
// (include_glob.h); --include gets only the base-name globs that narrow
// the search without dropping a file the glob picks.
std::vector<std::string> build_rg_args(const std::string& pattern, const std::string& target,
                                       const std::optional<std::string>& include, bool ignore_case,
                                       bool only_its_own_files = false);
std::vector<std::string> build_grep_args(const std::string& pattern, const std::string& target,
                                         const std::optional<std::string>& include,
                                         bool ignore_case);

// Formats a program's standard output as it arrives: non-empty lines only,
// each decoded lossily and clipped, the first that fit 100 lines and 16384
// bytes kept, the rest only counted. Of a line it keeps at most its first
// kLineHead and last kLineTail bytes while it arrives (the rest is read and
// dropped): enough for the clip, which shows at most 700 characters from
// its start and 300 from its end, so the answer is the same for a line of
// any length and the memory is bounded.
class SearchOutputFormatter {
 public:
  static constexpr std::size_t kLineHead = 4096;
  static constexpr std::size_t kLineTail = 2048;

  void feed(std::string_view bytes);
  // Ends the input and returns the formatted text ("" without lines), its
  // notes followed by `more_notes`.
  std::string finish(const std::vector<std::string>& more_notes = {});
  // True while every line seen is empty or white space.
  bool blank() const { return blank_; }

 private:
  void take_line(std::string_view raw);
  void add_partial(std::string_view bytes);
  void end_partial();

  // The line still arriving: its head, and where it outgrew that, its tail.
  std::string partial_;
  std::string tail_;
  bool cut_ = false;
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
  // command_exists); `child_ops` starts, watches
  // and reaps the search program; `bound` makes the kernel's bound on what
  // it may read (by default ReadBound::beneath, with `cwd` as the
  // workspace; one that fails stands for a kernel without it); `verdicts`
  // keeps whether each program is bound (by default the process's with the
  // kernel's own bound, one of this tool's own with a stand-in: a test
  // that needs its verdicts decided afresh hands its own).
  GrepTool(std::filesystem::path cwd, std::optional<std::filesystem::path> bin_dir,
           const base::Clock& clock = base::real_clock(), CommandProbe probe = {},
           base::ChildOps& child_ops = base::posix_child_ops(), ReadBoundMaker bound = {},
           std::shared_ptr<BoundVerdicts> verdicts = {})
      : cwd_(std::move(cwd)),
        bin_dir_(std::move(bin_dir)),
        clock_(clock),
        probe_(probe ? std::move(probe) : CommandProbe(command_exists)),
        child_ops_(child_ops),
        verdicts_(verdicts ? std::move(verdicts)
                  : bound  ? std::make_shared<BoundVerdicts>()
                           : BoundVerdicts::process_wide()),
        bound_(std::move(bound)) {}

  // The workspace whose folders hold the repository's ignore files (by
  // default `cwd`), where a caller knows it apart from the call's folder.
  // Set before the tool is shared.
  void set_workspace(std::filesystem::path workspace) { workspace_ = std::move(workspace); }

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  // The search's 30 seconds; "Search cancelled", "Search timed out after 30s".
  PlaceWait place_wait(const nlohmann::json& arguments) const override;
  // The steps of a call, each its own unit: the place it searches
  // (place), the program and its bound (program), the runs and their
  // passes (runs), and the answer made of what they ended with (answer).
  // A NUL byte in pattern, path or include ends the call first with
  // "Parameter {} must not contain a NUL byte". The program runs in a
  // process group of its own; on time-out or cancellation the group is
  // killed, its pipes are closed and it is reaped in the background as it
  // exits (at once, unless the kernel holds it), so that nothing the call
  // started outlives it. A failed read of its output or a failed wait ends
  // the call with "Error: {error}", the program treated the same way.
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  struct Place;
  struct Program;
  struct Outcome;
  struct Search {
    std::string pattern;
    std::optional<std::string> include;
    bool ignore_case = false;
  };
  base::Result<Place, ToolResult> place(const nlohmann::json& arguments,
                                        const ToolContext& context) const;
  base::Result<Program, ToolResult> program(const Place& place, base::SteadyTime deadline,
                                            const std::stop_token& cancel) const;
  // Runs the search; `started` is called once its program has started
  // (or failed to), where it holds what it will hold to its end.
  ToolResult runs(const Place& place, const Program& chosen, const Search& search,
                  base::SteadyTime deadline, const std::stop_token& cancel,
                  const std::function<void()>& started) const;
  static ToolResult answer(Outcome outcome);
  // ReadBound::beneath with `workspace` opened as the workspace, the
  // folders seen holding no ignore source shared by the process's searches.
  static ReadBoundMaker workspace_bound(const std::filesystem::path& workspace);

  std::filesystem::path cwd_;
  std::optional<std::filesystem::path> workspace_;
  std::optional<std::filesystem::path> bin_dir_;
  const base::Clock& clock_;
  CommandProbe probe_;
  base::ChildOps& child_ops_;
  std::shared_ptr<BoundVerdicts> verdicts_;
  ReadBoundMaker bound_;  // empty: workspace_bound(workspace_, else cwd_)
};

}  // namespace tessaron::tools::files
