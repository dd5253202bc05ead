/*
 * Turns a run_process request into a program, its arguments and a list of environment pairs.
 * Terminal requests go straight to the terminal resolver; direct ones are sorted into a Python
 * run, a package command, a bare interpreter or any other program. Pairs apply in order and a
 * later one wins, so the order of the appends in each route decides whether the runtime or the
 * call has the last word. The remaining functions tidy program and arguments before that, and
 * share one normalized program name for their comparisons.
 */
#include "tools/process/target.h"

#include <algorithm>

#include "base/text.h"
#include "tools/process/path_parts.h"
#include "tools/process/python_context.h"
#include "tools/process/python_rewrite.h"
#include "tools/process/runtime_env.h"
#include "tools/process/terminal_shell.h"

namespace tessaron::tools::process {
namespace {

using Words = std::vector<std::string>;
using TargetResult = base::Result<ResolvedProcessTarget, std::string>;

// A name that is none equals none of these, so blank text never counts. "py" is not in this set,
// though normalized_run_process_args does treat it as Python.
bool is_compat_split_name(const std::optional<std::string>& name) {
  return name == "uv" || name == "pip" || name == "python" || name == "python3";
}

// Appends without removing duplicates: the pairs added last win, so callers set precedence by the
// order of their calls.
void append_env(EnvPairs& env, const EnvPairs& more) {
  env.insert(env.end(), more.begin(), more.end());
}

// The managed context's pairs with its site-packages and the call's own pairs.
EnvPairs managed_env(const PythonExecutionContext& context, const ProcessTargetRequest& request,
                     const TargetDeps& deps) {
  // The call's own pairs go last, so a PYTHONPATH given by the call wins over the one built here
  // from site-packages.
  EnvPairs env = context.env;
  add_venv_site_packages_to_pythonpath(env, context.venv_dir, deps.runtime_env);
  append_env(env, request.env);
  return env;
}

// The session is lent as a raw pointer, so `request` has to keep its shared owner until the
// resolver returns.
base::Result<ResolvedPythonExecutionContext, std::string> managed_context(
    const ProcessTargetRequest& request, const TargetDeps& deps, std::stop_token stop) {
  return deps.python.resolve_python_execution_context_with_runtime_cwd(
      request.cwd, request.workspace, request.runtime_cwd, PythonRuntimeMode::kAuto,
      std::move(stop), request.session.get(), request.probe_wait);
}

// The explicit virtual environment of a Python run: VIRTUAL_ENV of the shell
// environment, else the first ".venv" (runtime cwd, cwd, workspace) holding
// bin/python. Only a directory with bin/python counts.
std::optional<std::filesystem::path> explicit_venv(const EnvPairs& shell_env,
                                                   const ProcessTargetRequest& request) {
  std::optional<std::filesystem::path> dir;
  if (const std::string* named = find_env(shell_env, "VIRTUAL_ENV")) {
    // A named environment ends the search: if it has no bin/python, the ".venv" candidates are not
    // tried, the final check gives none, and python_run turns to the managed context.
    dir = std::filesystem::path(*named);
  } else {
    std::vector<std::filesystem::path> candidates;
    if (request.runtime_cwd)
      candidates.push_back(std::filesystem::path(*request.runtime_cwd) / ".venv");
    candidates.push_back(std::filesystem::path(request.cwd) / ".venv");
    if (request.workspace)
      candidates.push_back(std::filesystem::path(*request.workspace) / ".venv");
    for (auto& c : candidates) {
      if (path_exists(c / "bin" / "python")) {
        dir = std::move(c);
        break;
      }
    }
  }
  // The candidates were already checked in the loop, but a directory taken from VIRTUAL_ENV is
  // checked only here.
  if (dir && path_exists(*dir / "bin" / "python")) return dir;
  return std::nullopt;
}

// Does by hand what activating the environment would do: names it, puts its bin first on PATH and
// adds its site-packages, all on top of the shell environment passed in by value.
TargetResult explicit_venv_run(const std::filesystem::path& venv, EnvPairs env,
                               const PythonCommandIntent& intent,
                               const ProcessTargetRequest& request, const TargetDeps& deps) {
  upsert_env(env, "VIRTUAL_ENV", path_text(venv));
  if (auto parent = path_parent(venv.native())) {
    upsert_env(env, "TESSARON_PYTHON_RUNTIME_ROOT", base::decode_utf8_lossy(*parent));
  }
  const std::filesystem::path bin = venv / "bin";
  // A path list has no way to escape its separator, so a bin directory containing ":" would be
  // read as two entries. PATH is then left as it was; the interpreter still starts, because the
  // program is its full path.
  if (bin.native().find(kPathListSeparator) == std::string::npos) {
    std::string path = bin.native();
    std::optional<std::string> rest;
    // The child sees the shell environment's PATH when there is one, so that is the one to extend;
    // the runtime's own is the fallback. With "/w/.venv/bin" and "/usr/bin" the result is
    // "/w/.venv/bin:/usr/bin"; with neither set it is the bin directory alone.
    if (const std::string* own = find_env(env, "PATH")) {
      rest = *own;
    } else {
      rest = deps.runtime_env.get("PATH");
    }
    if (rest) path += kPathListSeparator + *rest;
    upsert_env(env, "PATH", base::decode_utf8_lossy(path));
  }
  add_venv_site_packages_to_pythonpath(env, venv, deps.runtime_env);
  // Last, so that the call can override PATH or VIRTUAL_ENV as set above. This does not change
  // which interpreter starts.
  append_env(env, request.env);
  return ResolvedProcessTarget{path_text(bin / "python"), intent.args, std::move(env)};
}

// Tries an explicit virtual environment first and asks for the managed context only when there is
// none. In the managed case the shell environment is discarded and the context's own pairs are
// used. `stop` is copied into the first request because the second one still needs it.
TargetResult python_run(const PythonCommandIntent& intent, const ProcessTargetRequest& request,
                        const TargetDeps& deps, std::stop_token stop) {
  auto shell_pairs = deps.python.resolve_shell_environment_with_runtime_cwd(
      request.cwd, request.workspace, request.runtime_cwd, stop, request.probe_wait);
  if (!shell_pairs) return base::Err(std::move(shell_pairs).error());
  EnvPairs shell_env = std::move(*shell_pairs);
  if (auto venv = explicit_venv(shell_env, request)) {
    return explicit_venv_run(*venv, std::move(shell_env), intent, request, deps);
  }
  auto context = managed_context(request, deps, std::move(stop));
  if (!context) return base::Err(std::move(context).error());
  const PythonExecutionContext& ctx = context->context;
  return ResolvedProcessTarget{ctx.python_executable, intent.args, managed_env(ctx, request, deps)};
}

// Runs package commands through uv, aimed at the managed environment: by its directory when the
// context has one, else by its interpreter.
TargetResult package_run(const PythonCommandIntent& intent, const ProcessTargetRequest& request,
                         const TargetDeps& deps, std::stop_token stop) {
  auto context = managed_context(request, deps, std::move(stop));
  if (!context) return base::Err(std::move(context).error());
  const PythonExecutionContext& ctx = context->context;
  EnvPairs env = managed_env(ctx, request, deps);
  const std::string target = ctx.venv_dir ? path_text(*ctx.venv_dir) : ctx.python_executable;
  // Added after the call's pairs, so here the managed target wins over a UV_PYTHON or
  // UV_PROJECT_ENVIRONMENT given by the call.
  env.emplace_back("UV_PYTHON", target);
  env.emplace_back("UV_PROJECT_ENVIRONMENT", target);

  Words args = intent.args;
  // An interpreter chosen in the arguments, at whatever position, is kept; adding a second
  // --python would compete with it.
  const bool names_python = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--python" || a == "-p" || a.starts_with("--python=");
  });
  if (!args.empty() && args[0] == "pip" && !names_python) {
    // The option goes behind the pip subcommand: {"pip", "install", "x"} becomes {"pip",
    // "install", "--python", target, "x"}. For a lone {"pip"} the minimum gives index 1, the end
    // of the list; index 2 would lie beyond it.
    const auto at =
        args.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, args.size()));
    args.insert(at, {"--python", target});
  }
  return ResolvedProcessTarget{"uv", std::move(args), std::move(env)};
}

// Serves an interpreter call in which no Python intent was detected: the managed interpreter
// replaces the program and the arguments pass unchanged.
TargetResult plain_python_run(const ProcessTargetRequest& request, const TargetDeps& deps,
                              std::stop_token stop) {
  auto context = managed_context(request, deps, std::move(stop));
  if (!context) return base::Err(std::move(context).error());
  const PythonExecutionContext& ctx = context->context;
  return ResolvedProcessTarget{ctx.python_executable, request.args,
                               managed_env(ctx, request, deps)};
}

TargetResult plain_run(const std::string& program, bool skill_project,
                       const ProcessTargetRequest& request, const TargetDeps& deps,
                       std::stop_token stop) {
  auto shell_env = deps.python.resolve_shell_environment_with_runtime_cwd(
      request.cwd, request.workspace, request.runtime_cwd, std::move(stop), request.probe_wait);
  if (!shell_env) return base::Err(std::move(shell_env).error());
  EnvPairs env = std::move(*shell_env);
  append_env(env, request.env);
  // Done after the call's pairs are appended, so that values given by the call are dropped as
  // well.
  if (skill_project) {
    // uv must use the skill project's own environment.
    std::erase_if(env, [](const EnvPair& p) {
      return p.first == "VIRTUAL_ENV" || p.first == "UV_PROJECT_ENVIRONMENT";
    });
  }
  return ResolvedProcessTarget{program, request.args, std::move(env)};
}

}  // namespace

TargetResult resolve_process_target(const ProcessTargetRequest& request, const TargetDeps& deps,
                                    std::stop_token stop) {
  if (request.terminal) return resolve_terminal_target(request, deps, std::move(stop));
  if (!request.program) return base::Err(std::string(kDirectProgramRequired));
  const std::string& program = *request.program;

  // Decided before Python detection, which could otherwise claim the uv run and send it to another
  // environment.
  const bool skill_project = is_uv_run_with_skill_project(request.cwd, program, request.args);
  if (!skill_project) {
    if (auto intent = detect_python_command_intent(false, program, request.args)) {
      if (intent->kind == PythonCommandIntent::Kind::kRun) {
        // Detection may have reshaped the arguments, so exact_argv puts the request's own list
        // back. Package commands keep the detected arguments even when it is set.
        if (request.exact_argv) intent->args = request.args;
        return python_run(*intent, request, deps, std::move(stop));
      }
      return package_run(*intent, request, deps, std::move(stop));
    }
    // Compares the whole trimmed text, not its last path component: " Python3 " matches, while
    // "/usr/bin/python3", if detection passed over it, goes to plain_run and keeps its own
    // interpreter.
    const std::string key = base::ascii_lower(base::trim_unicode(program));
    if (key == "py" || key == "python" || key == "python3") {
      return plain_python_run(request, deps, std::move(stop));
    }
  }
  return plain_run(program, skill_project, request, deps, std::move(stop));
}

base::Result<void, std::string> validate_terminal_args(const std::vector<std::string>& args) {
  if (args.size() != 1) return base::Err(std::string(kTerminalRequiresCommand));
  if (base::trim_unicode(args[0]).empty()) return base::Err(std::string(kTerminalRequiresNonEmpty));
  return {};
}

base::Result<ProgramAndArgs, std::string> infer_direct_program_and_args(
    const std::optional<std::string>& program, const std::vector<std::string>& args) {
  if (program) {
    if (args.size() != 1) return ProgramAndArgs{*program, args};
    const std::string_view trimmed = base::trim_unicode(args[0]);
    // Program "python" with {"-m pytest -q"} gives {"-m", "pytest", "-q"}. The space is sought in
    // the trimmed text, so " --version " is not split and is returned with its blanks.
    if (is_compat_split_name(normalize_program_name(*program)) && !trimmed.empty() &&
        trimmed.find(' ') != std::string_view::npos) {
      auto words = parse_python_compat_words(trimmed);
      if (!words) return base::Err(std::move(words).error());
      return ProgramAndArgs{*program, std::move(*words)};
    }
    return ProgramAndArgs{*program, args};
  }

  if (args.empty()) return base::Err(std::string(kDirectProgramRequired));
  const auto first_words = base::split_unicode_white_space(args[0]);
  std::optional<std::string> name;
  if (!first_words.empty()) name = normalize_program_name(first_words.front());
  Words words;
  if (is_compat_split_name(name) && args[0].find(' ') != std::string::npos) {
    auto split = parse_python_compat_words(args[0]);
    if (!split) return base::Err(std::move(split).error());
    // Guards words[0] below, which needs at least one word.
    if (split->empty()) return base::Err(std::string(kDirectProgramRequired));
    words = std::move(*split);
  } else {
    // Other programs are not split: "git status" stays one program name, space included.
    words = {args[0]};
  }
  ProgramAndArgs out{std::move(words[0]), {}};
  out.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  // Arguments after the first follow the split words untouched: {"python -m pip", "list"} gives
  // program "python" with {"-m", "pip", "list"}.
  out.args.insert(out.args.end(), args.begin() + 1, args.end());
  return out;
}

std::vector<std::string> normalized_run_process_args(std::string_view program,
                                                     const std::vector<std::string>& args) {
  if (args.size() < 2) return args;
  const auto name = normalize_program_name(program);
  // Without the test for none, a blank program and a blank first argument would compare as equal
  // names.
  if (!name || name != normalize_program_name(args[0])) return args;
  const bool python_like = name == "uv" || name == "py" || name == "python" || name == "python3";
  // For "/usr/bin/git", {"git", "--version"} becomes {"--version"}, but {"git", "status"} stays,
  // since "git" could be a real argument there. Only one repetition is dropped.
  if (python_like || args[1].starts_with("-")) return Words(args.begin() + 1, args.end());
  return args;
}

std::optional<std::string> normalize_program_name(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view part = trimmed;
  // Both separators are searched by hand because a backslash is an ordinary file name character on
  // POSIX. Text ending in a separator leaves nothing behind it, so the whole text is used instead.
  if (const std::size_t sep = trimmed.find_last_of("/\\"); sep != std::string_view::npos) {
    part = trimmed.substr(sep + 1);
    if (part.empty()) part = trimmed;
  }
  std::string name = path_file_name(part).value_or(std::string(part));
  name = base::ascii_lower(name);
  // The length test keeps size() - 4 from wrapping around. Lower-casing came first, so ".EXE"
  // matches too, and just one ending is removed: "uv.exe.cmd" becomes "uv.exe".
  if (name.size() > 3) {
    const std::string_view tail = std::string_view(name).substr(name.size() - 4);
    if (tail == ".exe" || tail == ".cmd" || tail == ".bat" || tail == ".ps1")
      name.resize(name.size() - 4);
  }
  return name;
}

}  // namespace tessaron::tools::process
