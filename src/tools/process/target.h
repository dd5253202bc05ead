#pragma once

// Turning one run_process call into a concrete child: the program to start,
// its exact arguments and the environment pairs to set over the inherited
// environment. Also the small direct-mode steps applied before it.
//
// Order of the steps before a child starts (the pipeline's):
//   1. terminal mode: validate_terminal_args; the program becomes "terminal";
//   2. direct mode: infer_direct_program_and_args;
//   3. direct mode: rewrite_direct_command_to_bun (bun_rewrite.h);
//   4. rewrite_direct_pip_like_command (python_rewrite.h);
//   5. rewrite_direct_uv_run_python_command (python_rewrite.h);
//   6. normalized_run_process_args;
//   7. in the runner: resolve_process_target, then
//      validate_python_process_target on the resolved program.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tools/process/env_pairs.h"
#include "tools/session_standing.h"

namespace tessaron::tools::process {

class ProbeWait;
class PythonContextResolver;
class RuntimeEnv;

inline constexpr std::string_view kDirectProgramRequired =
    "run_process with mode=direct requires a 'program' parameter. Example: program='git', "
    "args=['status']. DO NOT include the program name in the args array.";
inline constexpr std::string_view kTerminalRequiresCommand =
    "run_process with mode=terminal requires command: string. Do not pass args in terminal mode; "
    "use mode=direct for argv.";
inline constexpr std::string_view kTerminalRequiresNonEmpty =
    "run_process with mode=terminal requires a non-empty command string";

struct ProcessTargetRequest {
  // Direct mode: the program's arguments. Terminal mode: one element, the
  // shell command line.
  std::vector<std::string> args{};
  std::string cwd{};
  EnvPairs env{};  // the call's own environment variables
  std::optional<std::string> workspace{};
  std::optional<std::string> runtime_cwd{};
  // Direct mode: the program after the rewriting steps. Ignored in terminal
  // mode.
  std::optional<std::string> program{};
  bool terminal = false;
  // Direct mode, program a Python interpreter: its arguments reach it as
  // given, "-c" CODE ARG... not joined into one code argument.
  bool exact_argv = false;
  // The session the call acts for, handed to the Python runtime; none
  // when it acts for none.
  std::shared_ptr<const SessionStanding> session{};
  // The call's one wait for the runtimes' probes (none: each step asks
  // without bounds); must outlive the call.
  ProbeWait* probe_wait = nullptr;
  // Terminal mode: how long the search for the shell may take, counted
  // from when it begins — it is part of the start, bounded as the wait for
  // the exec is (the run's time-out), whatever the wait for the probes
  // before it used of the call's own. None: no deadline. The call's stop
  // cuts it either way.
  std::optional<std::chrono::steady_clock::duration> start_limit{};
};

struct ResolvedProcessTarget {
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args{};
  EnvPairs env{};  // applied in order; a later pair wins
  // What the run's answer adds: how its environment differs from what it
  // would have been (ProbeWait::note).
  std::optional<std::string> note{};
};

// What resolution reads from outside: the managed Python runtime and the
// runtime's own variables (SHELL, PATH, PYTHONPATH). Both must outlive the
// call.
struct TargetDeps {
  PythonContextResolver& python;
  const RuntimeEnv& runtime_env;
};

// Resolves the call's target (routes, pair orders and errors as documented
// in target.cpp). Python commands go to a virtual-environment interpreter
// (an explicit .venv, else the managed context); a uv run of a skill project
// runs plain without VIRTUAL_ENV/UV_PROJECT_ENVIRONMENT; terminal mode is
// resolve_terminal_target (terminal_shell.h). Errors are texts the caller
// reports unchanged. Blocking (file-system checks, the managed runtime);
// `stop` is handed to the Python context resolver. Keeps no state.
base::Result<ResolvedProcessTarget, std::string> resolve_process_target(
    const ProcessTargetRequest& request, const TargetDeps& deps, std::stop_token stop = {});

// Terminal mode's argument check: not exactly one element gives
// kTerminalRequiresCommand; one element that is white space only gives
// kTerminalRequiresNonEmpty.
base::Result<void, std::string> validate_terminal_args(const std::vector<std::string>& args);

struct ProgramAndArgs {
  std::string program;
  std::vector<std::string> args{};
  bool operator==(const ProgramAndArgs&) const = default;
};

// Direct mode's program and arguments. Without a program, the first word of
// the first argument is the program (the whole first argument is split with
// parse_python_compat_words when its first word names uv, pip, python or
// python3 and it holds a space). With a program and exactly one argument
// holding a space, that argument is split the same way for uv, pip, python
// and python3. Errors: kDirectProgramRequired (no program and no argument, or
// a split without words) and the unmatched-quotes text.
base::Result<ProgramAndArgs, std::string> infer_direct_program_and_args(
    const std::optional<std::string>& program, const std::vector<std::string>& args);

// Drops a first argument that repeats the program's name: always for uv, py,
// python and python3, for other names only when the second argument begins
// with "-". Lists shorter than two are returned unchanged.
std::vector<std::string> normalized_run_process_args(std::string_view program,
                                                     const std::vector<std::string>& args);

// The comparison key of a program name: trimmed, the last path component
// ("/" or "\" separated), ASCII-lower-cased, without a ".exe", ".cmd",
// ".bat" or ".ps1" ending. "/usr/local/bin/Python3" -> "python3",
// "C:\Tools\UV.EXE" -> "uv"; white space only -> none.
std::optional<std::string> normalize_program_name(std::string_view text);

}  // namespace tessaron::tools::process
