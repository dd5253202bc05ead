/*
 * Turns one tool call's name and JSON arguments into the texts a policy rule can be matched
 * against: a subject, a command line and a resolved path. Direct process calls go through
 * infer_run_process_direct_program_and_args, which rewrites uv calls, so subject and command are
 * both read from the same program and arguments. For files and folders, the tool's declared place
 * is anchored to the working directory and its links are then followed. The functions keep no
 * state between calls and make no decision; an empty optional means the call offers no such text.
 */
#include "tools/policy/extract.h"

#include "base/path_resolution.h"
#include "base/text.h"
#include "tools/files/reach.h"
#include "tools/process/target.h"
#include "tools/util/path.h"

namespace tessaron::tools::policy {
namespace {

// Single spaces and no quoting, so argument boundaries are lost: {"/c", "del", "a b"} from 1 gives
// "del a b". A `from` at or past the end gives an empty string.
std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// Blank text counts as none, so a lone "/c" with nothing after it makes extract_command fall back
// to the whole line, "cmd /c".
std::optional<std::string> trimmed_nonempty(const std::string& text) {
  const auto t = base::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Expects a name from normalize_program_name; a full path or upper-case letters would not match.
bool is_shell(std::string_view name) {
  return name == "sh" || name == "zsh" || name == "bash" || name == "dash" || name == "fish";
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Rewrites "uv -c ..." and "uv run [options] target ..." into python.
void apply_uv(std::string& program, std::vector<std::string>& args) {
  // A blank program normalizes to none, which compares unequal to "uv" and so leaves the call
  // untouched.
  if (normalize_program_name(program) != "uv" || args.empty()) return;
  if (args[0] == "-c") {
    program = "python";
    return;
  }
  if (args[0] != "run") return;
  // Index 0 is "run"; the loop moves `i` over uv's own options to the target. For {"run",
  // "--with", "x", "a.py"} it goes from 1 to 3.
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--script" || a == "-s" || starts_with(a, "--with=") || starts_with(a, "--from=") ||
        starts_with(a, "--python=")) {
      i += 1;
    } else if (a == "--with" || a == "--from" || a == "--python") {
      // The value is a separate argument, so both are stepped over. This can carry `i` past the
      // end when the value is missing, which the size check after the loop catches.
      i += 2;
    } else if (a == "--") {
      i += 1;
      break;
    } else if (!a.empty() && a[0] == '-') {
      i += 1;
    } else {
      break;
    }
  }
  if (i >= args.size()) return;
  const std::string& target = args[i];
  if (target == "py" || target == "python" || target == "python3") {
    program = "python";
    // Drops the interpreter's name, while the branch below keeps the script as python's first
    // argument: "run python -m x" leaves {"-m", "x"}, "run a.py 1" leaves {"a.py", "1"}. `target`
    // refers into `args`, so it must not be read after either assignment.
    args = std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  } else if (target.size() >= 3 && target.ends_with(".py")) {
    program = "python";
    args = std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
}

}  // namespace

std::optional<std::string> normalize_program_name(std::string_view program) {
  const auto trimmed = base::trim_unicode(program);
  if (trimmed.empty()) return std::nullopt;
  std::string_view name = trimmed;
  const auto cut = trimmed.find_last_of("/\\");
  // Both separators cut on every platform, so "C:\Tools\Python.EXE" becomes "python". The second
  // test avoids an empty name when the text ends in a separator.
  if (cut != std::string_view::npos && cut + 1 < trimmed.size()) name = trimmed.substr(cut + 1);
  std::string out = base::ascii_lower(name);
  if (out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

std::optional<std::string> unwrap_cmd_shell_command(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string flag = base::ascii_lower(args[0]);
  if (flag != "/c" && flag != "/k") return std::nullopt;
  return trimmed_nonempty(join(args, 1));
}

std::optional<std::string> unwrap_powershell_command(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string flag = base::ascii_lower(args[i]);
    // The first deciding flag wins: {"-NoProfile", "-Command", "ri", "x"} gives "ri x", while a
    // "-c" after "-file" is an argument of the script and is not unwrapped.
    if (flag == "-c" || flag == "-command") return trimmed_nonempty(join(args, i + 1));
    if (flag == "-f" || flag == "-file") return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<std::string>>>
infer_run_process_direct_program_and_args(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto args_it = arguments.find("args");
  if (args_it == arguments.end() || !args_it->is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& item : *args_it) {
    if (item.is_string()) args.push_back(item.get<std::string>());
  }
  std::optional<std::string> program;
  if (const auto p = arguments.find("program"); p != arguments.end() && p->is_string()) {
    program = p->get<std::string>();
  }
  auto inferred = process::infer_direct_program_and_args(program, args);
  if (!inferred) return std::nullopt;
  std::string prog = std::move(inferred->program);
  std::vector<std::string> rest = std::move(inferred->args);
  apply_uv(prog, rest);
  return std::make_pair(std::move(prog), std::move(rest));
}

std::string derive_policy_subject(std::string_view tool_name, const nlohmann::json& arguments) {
  if (tool_name == "python_execute") return std::string(kSubjectPython);
  if (tool_name != "run_process") return std::string(tool_name);
  if (arguments.is_object()) {
    const auto mode = arguments.find("mode");
    if (mode != arguments.end() && mode->is_string() && *mode == "terminal") {
      return std::string(kSubjectTerminal);
    }
  }
  const auto inferred = infer_run_process_direct_program_and_args(arguments);
  // A call whose program cannot be worked out still gets a process subject, so it stays under the
  // process rules.
  if (!inferred) return std::string(kSubjectDirect);
  const auto name = normalize_program_name(inferred->first);
  if (!name) return std::string(kSubjectDirect);
  // A shell started directly runs a command line just as terminal mode does, so it is judged under
  // the terminal subject.
  if (is_shell(*name) || *name == "cmd" || *name == "pwsh" || *name == "powershell") {
    return std::string(kSubjectTerminal);
  }
  if (*name == "py" || *name == "python" || *name == "python3") {
    return std::string(kSubjectPython);
  }
  return std::string(kSubjectDirect);
}

std::optional<std::string> extract_command(std::string_view tool_name,
                                           const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  if (tool_name == "python_execute") {
    const auto code = arguments.find("code");
    if (code != arguments.end() && code->is_string()) return code->get<std::string>();
    return std::nullopt;
  }
  if (tool_name != "run_process") return std::nullopt;
  const auto mode = arguments.find("mode");
  if (mode != arguments.end() && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "terminal") {
      const auto command = arguments.find("command");
      if (command != arguments.end() && command->is_string()) return command->get<std::string>();
      return std::nullopt;
    }
    // A missing mode, or one that is no string, skips this block and is read as direct.
    if (text != "direct") return std::nullopt;
  }
  const auto inferred = infer_run_process_direct_program_and_args(arguments);
  if (!inferred) return std::nullopt;
  const auto& [program, args] = *inferred;
  const auto name = normalize_program_name(program).value_or("");
  std::optional<std::string> unwrapped;
  if (is_shell(name)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-c" || args[i] == "-lc" || args[i] == "--command") {
        // A shell takes one argument as its script and the rest as parameters, so just the next
        // word is used: {"-lc", "rm x", "n"} gives "rm x". The cmd and PowerShell helpers join
        // everything after the flag instead.
        if (i + 1 < args.size()) unwrapped = args[i + 1];
        break;
      }
    }
  } else if (name == "cmd") {
    unwrapped = unwrap_cmd_shell_command(args);
  } else if (name == "pwsh" || name == "powershell") {
    unwrapped = unwrap_powershell_command(args);
  }
  // The inner command replaces the wrapper because many built-in expressions are anchored at the
  // start of the text: bash with {"-c", "rm x"} must be seen as "rm x", not as a line beginning
  // with "bash".
  if (unwrapped) return unwrapped;
  std::string line = program;
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

namespace {

// `joined` (a call's path already anchored to its working directory)
// resolved as resolve_call_path resolves.
std::string resolve_joined_path(const std::string& joined) {
  // The path the kernel will open: every link on the way is followed, a
  // final one whose target does not exist yet too (a write through it
  // creates that target), so a link cannot hide where the call lands. A
  // link loop, or a NUL byte, leaves the lexical form.
  auto resolved = base::resolve_physical(joined);
  // The error side carries that lexical form, so both outcomes yield text and callers have no
  // failure to handle.
  std::string text = base::decode_utf8_lossy(resolved ? *resolved : resolved.error());
  // A trailing separator is not part of the file's name.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The size test in the loop keeps the root from becoming empty: "/w/" gives "/w", but "/" stays
  // "/".
  return text;
}

}  // namespace

std::string resolve_call_path(const std::filesystem::path& given,
                              const std::filesystem::path& cwd) {
  return resolve_joined_path(util::resolve_path(given.native(), cwd).native());
}

const ToolPlace* file_place(const ToolPlaces& places) {
  const ToolPlace* acted = places.acted_on();
  // Null stands both for no acted-on place and for one of another kind, so callers need a single
  // test.
  return acted != nullptr && names_file(acted->kind) ? acted : nullptr;
}

const ToolPlace* searched_place(const ToolPlaces& places) {
  const ToolPlace* acted = places.acted_on();
  if (acted == nullptr) return nullptr;
  const bool searched =
      acted->kind == PlaceKind::kFolderListed || acted->kind == PlaceKind::kFolderSearched;
  return searched ? acted : nullptr;
}

std::optional<std::string_view> file_path_argument(const ToolPlaces& places,
                                                   const nlohmann::json& arguments) {
  const ToolPlace* place = file_place(places);
  if (place == nullptr || !arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(place->argument);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  // get_ref matters: a view of the temporary string that get returns would dangle once this
  // function ends.
  return it->get_ref<const std::string&>();
}

std::optional<std::string> extract_file_path_exact(const ToolPlaces& places,
                                                   const nlohmann::json& arguments,
                                                   const std::filesystem::path& cwd) {
  // files::call_place serves folder places too, so without this guard an ls call would yield a
  // file path. extract_search_root has the opposite guard.
  if (file_place(places) == nullptr) return std::nullopt;
  const auto place = files::call_place(places, arguments, cwd);
  if (!place) return std::nullopt;
  return resolve_joined_path(place->path.native());
}

std::optional<std::string> extract_search_root(const ToolPlaces& places,
                                               const nlohmann::json& arguments,
                                               const std::filesystem::path& cwd) {
  if (searched_place(places) == nullptr) return std::nullopt;
  const auto place = files::call_place(places, arguments, cwd);
  if (!place) return std::nullopt;
  return resolve_joined_path(place->path.native());
}

std::optional<std::string> extract_file_path(const ToolPlaces& places,
                                             const nlohmann::json& arguments,
                                             const std::filesystem::path& cwd) {
  auto exact = extract_file_path_exact(places, arguments, cwd);
  if (!exact) return std::nullopt;
  // Lower-casing comes after the links are followed; done earlier, it would look up different
  // names on a case-sensitive file system.
  return base::to_lower_unicode(*exact);
}

}  // namespace tessaron::tools::policy
