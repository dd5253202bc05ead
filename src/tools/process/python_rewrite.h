#pragma once

// Recognising and rewriting Python and package commands written as ordinary
// commands (python x.py, python3 -m pip install, pip install, uv run python
// -c, uv run --with pkg script.py, a whole command line in one argument), so
// that target resolution can run them in a virtual environment and terminal
// mode can refuse them. Comparisons are exact and case-sensitive unless a
// function says otherwise; "name" is normalize_program_name (target.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/process/env_pairs.h"
#include "tools/process/target.h"

namespace tessaron::tools::process {

class RuntimeEnv;

inline constexpr std::string_view kUnmatchedQuotes =
    "run_process python compatibility parsing found unmatched quotes. Pass each argument as a "
    "separate args item.";
inline constexpr std::string_view kManagedVenvRequired =
    "Python execution requires a managed .venv interpreter or VIRTUAL_ENV-backed environment";

// Absent (not a Python command), a run of the interpreter, or a package
// command whose argument list begins with "pip".
struct PythonCommandIntent {
  enum class Kind { kRun, kPackage };
  Kind kind = Kind::kRun;
  std::vector<std::string> args{};
  bool operator==(const PythonCommandIntent&) const = default;
};

// Direct mode (`terminal` false): reads program + args as words (program
// absent gives none). Terminal mode: reads only args[0], the command line.
std::optional<PythonCommandIntent> detect_python_command_intent(
    bool terminal, const std::optional<std::string>& program, const std::vector<std::string>& args);

// A shell-like word splitter without expansion: quotes group and are
// dropped, a backslash outside single quotes takes the next character
// literally (inside double quotes too; a final one stays), Unicode white
// space splits words, empty words are dropped. Unbalanced quotes give
// kUnmatchedQuotes.
base::Result<std::vector<std::string>, std::string> parse_python_compat_words(
    std::string_view text);

// [-c, rest...] -> [-c, C] with C the rest joined by single spaces, trimmed
// and stripped of one pair of matching outer quotes; other lists unchanged.
std::vector<std::string> canonicalize_python_cli_args(const std::vector<std::string>& words);

// uv run [options] (py|python|python3|X.py) ... -> the interpreter's
// arguments; none for anything else.
std::optional<std::vector<std::string>> parse_uv_run_managed_target(
    const std::vector<std::string>& words);

// pip ... -> uv pip ...; python [-m] pip ... -> uv pip ...; others unchanged.
ProgramAndArgs rewrite_direct_pip_like_command(std::string_view program,
                                               const std::vector<std::string>& args);

// uv run [flags] python ARGS -> python ARGS (a "-c" code joined into one
// argument); others unchanged.
ProgramAndArgs rewrite_direct_uv_run_python_command(std::string_view program,
                                                    const std::vector<std::string>& args);

// `text` without one pair of matching outer quotes (single or double) when
// it has at least two bytes; white space is not trimmed.
std::string trim_matching_quotes(std::string_view text);

// True when one simple command of a terminal line (its words) would run
// Python or pip, after skipping variable assignments and the wrappers env,
// time, sudo, nohup, command and arch (with their "-" options).
bool terminal_simple_command_invokes_python(const std::vector<std::string>& words);

// True for `uv run ... --project P ...` (or --project=P, before any "--")
// where P (relative to `cwd`) holds regular files SKILL.md and
// pyproject.toml. Reads the file system.
bool is_uv_run_with_skill_project(std::string_view cwd, std::string_view program,
                                  const std::vector<std::string>& args);

// True when `program` (trimmed) is named python, python3, py.exe,
// python.exe or python3.exe (ASCII case-insensitive) and the directory two
// levels above it (made absolute against `cwd`, nothing resolved) holds
// "pyvenv.cfg".
bool is_venv_python_path(std::string_view program, std::string_view cwd);

// Accepts bare names and non-Python programs; a path to a Python
// interpreter must be a virtual-environment one, else kManagedVenvRequired.
base::Result<void, std::string> validate_python_process_target(std::string_view program,
                                                               std::string_view cwd);

// Puts the site-packages directories of `venv` (every venv/lib/*/site-
// packages that exists, in directory-listing order) in front of PYTHONPATH:
// the list's own PYTHONPATH pair when it has one, else the runtime's
// variable. Nothing without a venv, without such directories, or when a
// path holds the list separator.
void add_venv_site_packages_to_pythonpath(EnvPairs& pairs,
                                          const std::optional<std::filesystem::path>& venv,
                                          const RuntimeEnv& runtime_env);

}  // namespace tessaron::tools::process
