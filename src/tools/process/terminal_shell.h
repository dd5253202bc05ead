#pragma once

// Terminal mode: refusing command lines that would run Python, building the
// shell's environment, choosing a shell that exists here and wrapping the
// line in that shell's calling convention.

#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/process/target.h"

namespace tessaron::tools::process {

inline constexpr std::string_view kTerminalBlocksPython =
    "run_process terminal mode blocks Python execution. Use python_execute for temporary Python "
    "code with packages, or run_process direct mode with program='python' for existing scripts.";
inline constexpr std::string_view kNoShellAvailable =
    "No supported shell is available for run_process. Use a direct executable or install a shell "
    "runtime.";

// One token of a command line: a word (never empty) or a separator between
// simple commands.
struct TerminalCommandToken {
  enum class Kind { kWord, kSeparator };
  Kind kind = Kind::kWord;
  std::string text{};  // the word; empty for a separator
  bool operator==(const TerminalCommandToken&) const = default;
};

// Splits a command line: space, tab and CR end words; newline, "(", ")",
// ";", "&", "&&", "|" and "||" are separators; single and double quotes
// group (dropped, no escape character; an unterminated quote just ends with
// the line). Never fails.
std::vector<TerminalCommandToken> tokenize_terminal_command(std::string_view line);

// Appends `candidate` (untrimmed, case kept) unless it is white space only or
// its key (trimmed, ASCII-lower-cased) is already in `keys`.
void push_shell_candidate(std::vector<std::string>& candidates, std::set<std::string>& keys,
                          std::string_view candidate);

// The shell candidates in order: SHELL's value and its last component (when
// SHELL is set), then nu, fish, xonsh, pwsh, elvish, ion, zsh, bash, sh.
std::vector<std::string> shell_candidates(const RuntimeEnv& runtime_env);

// The terminal branch of resolve_process_target: the Python refusal
// (kTerminalBlocksPython), then the environment (shell environment, call
// environment, CI=1, NONINTERACTIVE=1, NO_COLOR=1, TERM=dumb), then the first
// usable shell (an absolute path that exists, or a name found on the
// runtime's PATH; the candidate text is the program; kNoShellAvailable when
// none), then the argument count, then the shell's arguments: cmd "/C" C,
// PowerShell "-Command" C, others "-c" C, or C alone when it already looks
// like an option of that shell.
base::Result<ResolvedProcessTarget, std::string> resolve_terminal_target(
    const ProcessTargetRequest& request, const TargetDeps& deps, std::stop_token stop = {});

}  // namespace tessaron::tools::process
