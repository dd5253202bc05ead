/*
 * Runs uv as a child process and turns its outcome into either success or an error text.
 * run_uv_command does the work and reports both the full message and the bare detail;
 * run_uv_process is a fixed-arity front that keeps only the full message. The detail comes from
 * the bounds that ended the run, else from uv's output, else from its exit status.
 */
#include "tools/python_runtime/uv_runner.h"

#include <cstring>
#include <string_view>

#include "base/spawn.h"
#include "base/text.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

std::string status_text(const base::ExitStatus& status) {
  if (auto code = status.code()) return "exit status: " + std::to_string(*code);
  if (auto sig = status.signal()) {
    std::string text = "signal: " + std::to_string(*sig);
    // The abbreviation comes without its prefix ("KILL" for 9) and is null for a signal without a
    // name, in which case the number stands alone.
    if (const char* name = ::sigabbrev_np(*sig)) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return "unknown status " + std::to_string(status.raw);
}

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(base::trim_unicode(base::decode_utf8_lossy(bytes)));
}

}  // namespace

base::Result<void, std::string> run_uv_process(const std::string& program,
                                               const std::array<std::string, 7>& args,
                                               const std::filesystem::path& directory,
                                               const std::filesystem::path& cache_dir,
                                               const base::ChildWait& bounds) {
  auto ran = run_uv_command(program, std::vector<std::string>(args.begin(), args.end()), directory,
                            cache_dir, bounds);
  if (!ran) return base::Err(std::move(ran).error().text);
  return {};
}

base::Result<void, UvRunFailure> run_uv_command(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& directory, const std::filesystem::path& cache_dir,
    const base::ChildWait& bounds,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  base::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.cwd = directory.native();
  options.env.emplace_back("UV_CACHE_DIR", cache_dir.native());
  // The pairs keep the caller's order and follow the cache directory in the list.
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  options.new_process_group = true;
  auto collected = base::run_and_collect(options, bounds);
  if (!collected) {
    std::string reason = collected.error().message();
    // No command line is given here, only the program; the bare system error becomes the detail.
    return base::Err(UvRunFailure{"failed to execute " + program + ": " + reason, reason});
  }
  // A zero exit status is not enough: a run that its deadline or a cancel cut short counts as
  // failed even if the child ended cleanly.
  if (collected->status.success() && !collected->timed_out && !collected->cancelled) return {};

  std::string detail;
  // The bounds are asked before the output, so partial output from an ended run does not hide why
  // it stopped. If both flags are set, the time-out is reported.
  if (collected->timed_out) {
    detail = kUvTimedOut;
  } else if (collected->cancelled) {
    detail = kUvCancelled;
  } else {
    detail = trimmed_lossy(collected->err);
    // Output of white space alone trims to nothing and so falls through to the next source.
    if (detail.empty()) detail = trimmed_lossy(collected->out);
    if (detail.empty()) detail = "process exited with status " + status_text(collected->status);
  }
  std::string command = program;
  // Arguments are joined without quoting, so the text is for display and cannot be split back
  // reliably when one holds a space.
  for (const auto& arg : args) command += " " + arg;
  return base::Err(UvRunFailure{command + " failed: " + detail, detail});
}

}  // namespace tessaron::tools::python_runtime
