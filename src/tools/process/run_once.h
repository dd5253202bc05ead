#pragma once

// One run of one child process: its target resolved, the child started in a
// process group of its own with stdin on the null device and both outputs
// read through pipes, progress views streamed while it runs, ended on
// silence (the time-out counts from the spawn or the latest output) or
// cancellation, and what it wrote turned into the run's result.
//
// The child is read by one ChildPump on the calling thread, without reader
// threads; each stream is kept as its line-feed count and last bytes
// (tools/process/process_output.h), so memory stays flat however much the
// child writes.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/process/env_pairs.h"
#include "tools/process/process_services.h"
#include "tools/session_standing.h"
#include "tools/tool_result.h"

namespace tessaron::tools::process {

using UpdateCallback = std::function<void(ToolResult)>;

// The inputs of one run, after the pipeline's rewriting.
struct ProcessRun {
  std::string program{};
  std::vector<std::string> args{};
  std::string cwd{};  // the child's working directory, used unchanged
  // The folder `cwd` names, held since it was judged (borrowed; -1: none):
  // the child starts there, whatever the name leads to by then.
  int cwd_fd = -1;
  EnvPairs env{};  // the call's own pairs
  std::optional<std::string> workspace{};
  std::optional<std::string> runtime_cwd{};
  double timeout_secs = 120;  // finite and > 0; values beyond ~292 years never expire
  bool terminal = false;
  // The program is a Python interpreter whose arguments must reach it as
  // given ("-c" CODE ARG... kept apart).
  bool exact_argv = false;
  // The session the call acts for (ToolContext::session).
  std::shared_ptr<const SessionStanding> session{};
  // The call's one wait for the runtimes' probes, shared by its attempts;
  // none: this run makes its own from its time-out and cancellation.
  ProbeWait* probe_wait = nullptr;
};

// Runs the child and returns its result; never fails otherwise. Results:
// a resolution or Python-target error text; when resolution failed after
// the call's wait for the runtimes' probes was cut short, "Command
// cancelled", or "Command timed out after {T}s: " and that text; "Error: {spawn error}";
// "Error: {wait error}" when waiting for the child failed (poll() or the
// exit check; the child is then killed with its group unless it is no
// longer ours); "Command timed out after {T}s"; "Command cancelled";
// "Error reading stdout: {}" / "Error reading stderr: {}" when a read of
// that pipe failed (only EINTR and EAGAIN are retried; the run still goes
// on to the child's exit, time-out or cancellation, which win); otherwise
// finalize_output of what it wrote and how it ended. `on_update` (may be
// empty) gets progress views (output_view) while output arrives, more than
// 100 ms apart counting the spawn as the first, and one more after the
// loop; none after an error before the spawn. A token cancelled before the
// call still lets the child start. On time-out or cancellation the child's
// group gets SIGTERM, the child SIGKILL, the group SIGKILL, and the child
// is reaped within base::kChildEndGrace (one the kernel cannot end yet is
// left to the reaper: the call answers all the same). After a normal exit,
// output is read for at most `services.drain_after_exit` more while a
// left-behind process holds the pipes; one still holding them then is
// killed with the group. Logs under kRunProcessLogTarget.
ToolResult execute_run_process_once(const ProcessRun& run, const ProcessServices& services,
                                    const std::optional<std::stop_token>& cancel,
                                    const UpdateCallback& on_update);

// What a step answers when it could not have the runtime it needs because
// the call's wait for the probes was cut short (ProbeWait::cut): "Command
// cancelled", or "Command timed out after {T}s: " and `error` (which names
// what was waited for); `error` unchanged when the wait was not cut.
std::string probe_cut_error(const ProbeWait& probes, double timeout_secs, std::string error);

// The log's one-line reason of a failed child: the first line of the
// trimmed stderr text (without a CR before its line feed), or "process
// exited with code {}" with the code (-1 without one) when that is empty.
std::string process_error_message(std::optional<int> exit_code, std::string_view stderr_text);

// The log's view of the child's pairs: "none" without pairs; otherwise, in
// order, "PATH(len={}, head=[\"a\", ...])" (its first four entries) and
// "{}={}" for VIRTUAL_ENV, UV_CACHE_DIR, UV_DEFAULT_INDEX and
// TESSARON_PYTHON_RUNTIME_ROOT, joined by "; "; "keys-only" when no pair is
// one of these. URL user information is hidden.
std::string summarize_environment(const std::optional<EnvPairs>& pairs);

// The end of a call's time-out of `timeout_secs` from now on `clock`;
// kNoDeadline for one too long to expire.
base::SteadyTime call_deadline(double timeout_secs, const base::Clock& clock);

// Seconds in the shortest plain decimal that reads back the same (120,
// 2.5, 0.001); no exponent.
std::string format_seconds(double seconds);

}  // namespace tessaron::tools::process
