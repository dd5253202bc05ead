#pragma once

// The one way both process tools run a program: the command normalised
// (program inferred from the arguments, node/npm/pnpm moved to bun, pip and
// "uv run python" rewritten, a repeated program name dropped), a package
// command run against the chosen package index (an install once per index
// until one does not fail for a network reason), every attempt recorded,
// and a note in front of the result when the command was moved to bun.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/process/env_pairs.h"
#include "tools/process/process_services.h"
#include "tools/process/run_once.h"
#include "tools/tool_result.h"

namespace tessaron::tools::process {

// The inputs of one pipeline call.
struct RunProcessRequest {
  // Direct mode: the program's arguments. Terminal mode: one element, the
  // shell command line.
  std::vector<std::string> args{};
  std::string cwd{};
  // The folder `cwd` names, held since it was judged (borrowed; -1: none,
  // `cwd` is entered by its name): the child starts there.
  int cwd_fd = -1;
  EnvPairs env{};  // the call's own pairs, in order
  std::optional<std::string> workspace{};
  std::optional<std::string> runtime_cwd{};
  std::optional<std::string> program{};  // direct mode
  double timeout_secs = 120;             // silence time-out; finite and > 0
  bool terminal = false;
  // Direct mode only (python_execute): `program` and `args` are used exactly
  // as given, without the normalising steps, and a Python interpreter gets
  // its arguments apart ("-c" CODE ARG...).
  bool exact_argv = false;
  // The session the call acts for (ToolContext::session).
  std::shared_ptr<const SessionStanding> session{};
  // The call's one wait for the runtimes' probes, when the call runs the
  // pipeline more than once (python_execute); none: the pipeline makes one
  // from `timeout_secs` and the cancellation. Must outlive the call.
  ProbeWait* probe_wait = nullptr;
};

// Runs the request and returns its result; never fails otherwise. Errors
// before any run: validate_terminal_args's and infer_direct_program_and_args'
// texts. Package attempts log "python-package:index-selected" before and
// "python-package:index-result" after a failed one, with the index's URL
// user information hidden. A cancelled attempt is never retried. Blocking.
ToolResult execute_run_process(const RunProcessRequest& request, const ProcessServices& services,
                               const std::optional<std::stop_token>& cancel,
                               const UpdateCallback& on_update);

// The result with "{note}\n\n" in front of its first text block, or a new
// first block holding only the note when it has none.
ToolResult prepend_run_process_note(ToolResult result, std::string_view note);

}  // namespace tessaron::tools::process
