/*
 * Recognises commands that run Python or pip, and rewrites or checks them before they start.
 * detect_python_command_intent reduces a direct call or a terminal line to a run or package
 * intent, while the two rewrite functions turn program and arguments into a uv or python call.
 * Both sides share the word helpers, skip_options and the "-c" joining. The remaining functions
 * look at the file system: they tell whether an interpreter belongs to a virtual environment,
 * whether a uv project is a skill, and which site-packages folders go into PYTHONPATH. No state is
 * kept between calls.
 */
#include "tools/process/python_rewrite.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "tools/process/path_parts.h"
#include "tools/process/runtime_env.h"

namespace tessaron::tools::process {
namespace {

using Words = std::vector<std::string>;

// Characters that make a terminal line more than a plain word list.
constexpr std::string_view kMetaWithQuotes = "\n\"'$&;<>\\`|";
// For "uv run" lines, whose quotes detect_terminal counts separately.
constexpr std::string_view kMetaNoQuotes = "\n$&;<>\\`|";

bool contains_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool is_python_word(std::string_view w) { return w == "py" || w == "python" || w == "python3"; }

// A start past the end gives an empty list, so callers can pass an index from skip_options or a
// fixed offset without checking it.
Words tail(const Words& words, std::size_t from) {
  if (from >= words.size()) return {};
  return Words(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
}

Words prefixed(std::string first, const Words& rest) {
  Words out;
  out.reserve(rest.size() + 1);
  out.push_back(std::move(first));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Knows nothing of quotes or escapes: a quoted argument with a space in it comes out as several
// words. parse_python_compat_words is the splitter that honours them.
Words split_words(std::string_view text) {
  Words out;
  for (std::string_view piece : base::split_unicode_white_space(text)) out.emplace_back(piece);
  return out;
}

std::string join(const Words& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The code after "-c": the words joined, trimmed, one pair of outer quotes off.
std::string inline_code(const Words& words, std::size_t from) {
  return trim_matching_quotes(base::trim_unicode(join(words, from)));
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Matches a shell-style NAME=value word: "FOO=1" and "FOO=" pass, "=1" and "1A=2" do not, and
// neither does "--x=1", because "-" cannot be part of the name.
bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  return eq != std::string_view::npos && eq > 0 && is_identifier(word.substr(0, eq));
}

// The name used by the terminal checks: after the last "/" or "\",
// ASCII-lower-cased.
std::string terminal_word_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  return base::ascii_lower(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// The file names of a Python interpreter, ASCII case-insensitive.
bool is_interpreter_file_name(std::string_view file_name) {
  const std::string name = base::ascii_lower(file_name);
  return name == "python" || name == "python3" || name == "py.exe" || name == "python.exe" ||
         name == "python3.exe";
}

bool starts_with_dash(std::string_view word) { return !word.empty() && word.front() == '-'; }

// The index of the first word at or after `from` that is not an option:
// "--" is skipped and ends the options, an option in `with_value` is skipped
// with the word after it, any other word beginning with "-" alone; an empty
// word ends them. May be past the end.
std::size_t skip_options(const Words& words, std::size_t from,
                         std::initializer_list<std::string_view> with_value) {
  // With "--with" in the list, {"uv", "run", "--with", "rich", "main.py"} from 2 gives 4. Written
  // as "--with=rich" it is one word, matches no list entry and is skipped alone by the dash rule.
  std::size_t i = from;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") return i + 1;
    if (std::find(with_value.begin(), with_value.end(), w) != with_value.end()) {
      // The value may be missing, which puts the index one past the end; callers compare with >=
      // for this reason.
      i += 2;
    } else if (starts_with_dash(w)) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

std::optional<PythonCommandIntent> run(Words args) {
  return PythonCommandIntent{PythonCommandIntent::Kind::kRun, std::move(args)};
}
std::optional<PythonCommandIntent> package(Words args) {
  return PythonCommandIntent{PythonCommandIntent::Kind::kPackage, std::move(args)};
}

// Works on words that are already separated, so no quote or metacharacter check is needed. The
// program is compared literally here, without normalize_program_name. For "python" with {"-m",
// "pip", "install", "x"} the answer is a package intent with {"pip", "install", "x"}; package
// intents begin with "pip" whichever spelling was used.
std::optional<PythonCommandIntent> detect_direct(const std::optional<std::string>& program,
                                                 const Words& args) {
  if (!program) return std::nullopt;
  const Words words = prefixed(*program, args);
  const std::string& w0 = words[0];
  if (is_python_word(w0)) {
    if (words.size() == 1) return run({});
    if (words[1] == "pip") return package(prefixed("pip", tail(words, 2)));
    if (words[1] == "-m" && words.size() > 2 && words[2] == "pip") {
      return package(prefixed("pip", tail(words, 3)));
    }
    return run(canonicalize_python_cli_args(tail(words, 1)));
  }
  if (w0 == "uv" && words.size() >= 2) {
    if (words[1] == "pip") return package(tail(words, 1));
    if (words[1] == "-c") return run(canonicalize_python_cli_args(tail(words, 1)));
    // Has to come after the "uv pip" and "uv -c" forms only in reading order; it demands "run" as
    // second word, so the branches do not overlap.
    if (auto target = parse_uv_run_managed_target(words)) return run(std::move(*target));
    // "uv python x.py" is treated like "python x.py": both leading words are dropped.
    if (is_python_word(words[1])) return run(canonicalize_python_cli_args(tail(words, 2)));
    return std::nullopt;
  }
  if (w0 == "pip" || w0 == "pip3") return package(prefixed("pip", tail(words, 1)));
  return std::nullopt;
}

// Reads the whole command line from args[0] and ignores further arguments. It works on text, so it
// gives up with nullopt when a line holds characters that a plain word split would misread, such
// as pipes, redirections or variables.
std::optional<PythonCommandIntent> detect_terminal(const Words& args) {
  if (args.empty()) return std::nullopt;
  std::string_view s = base::trim_unicode(args[0]);
  for (std::string_view prefix : {"source .venv/bin/activate && ", ". .venv/bin/activate && ",
                                  "source .venv/bin/activate;", ". .venv/bin/activate;"}) {
    // At most one activation prefix is removed. What follows is judged as if it stood alone, so
    // "source .venv/bin/activate && pip install x" is a package intent.
    if (s.starts_with(prefix)) {
      s = base::trim_unicode(s.substr(prefix.size()));
      break;
    }
  }

  // This block only rejects; a line that passes it is parsed at the end of the function. Single
  // quotes are refused outright, and double quotes are accepted only as one pair around the code
  // of a final -c.
  if (s.starts_with("uv run")) {
    if (s.find('\'') != std::string_view::npos) return std::nullopt;
    const auto quotes = std::count(s.begin(), s.end(), '"');
    if (quotes == 2) {
      // In: uv run python -c "print(1)" the marker is the space before -c. Only the part before it
      // is searched for metacharacters, since the code itself may well contain ";" or "$".
      const std::size_t marker = s.find(" -c \"");
      if (marker == std::string_view::npos || !s.ends_with('"') ||
          contains_any(s.substr(0, marker), kMetaNoQuotes)) {
        return std::nullopt;
      }
    } else if (quotes == 0) {
      if (contains_any(s, kMetaNoQuotes)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  if (s == "pip") return package({"pip"});
  if (s.starts_with("pip ")) {
    std::string_view rest = s.substr(4);
    if (contains_any(rest, kMetaWithQuotes)) return std::nullopt;
    return package(prefixed("pip", split_words(rest)));
  }
  // Longer names must come first: with "python" ahead of "python3", the line "python3 x.py" would
  // leave "3 x.py" as its arguments.
  for (std::string_view name : {"python3", "python", "py"}) {
    if (!s.starts_with(name)) continue;
    std::string_view r = base::trim_unicode(s.substr(name.size()));
    if (r.empty()) return run({});
    if (r == "-V" || r == "--version") return run({std::string(r)});
    if (r.starts_with("-c ")) {
      std::string_view code = base::trim_unicode(r.substr(3));
      // The size check keeps a lone quote character from serving as both the opening and the
      // closing one. Code without surrounding quotes yields no intent.
      if (code.size() >= 2 && (code.front() == '\'' || code.front() == '"') &&
          code.back() == code.front()) {
        return run({"-c", std::string(code.substr(1, code.size() - 2))});
      }
      return std::nullopt;
    }
    if (r.starts_with("-m pip")) {
      std::string_view t = base::trim_unicode(r.substr(6));
      if (contains_any(t, kMetaWithQuotes)) return std::nullopt;
      return package(prefixed("pip", split_words(t)));
    }
    if (contains_any(r, kMetaWithQuotes)) return std::nullopt;
    Words words = split_words(r);
    // The words already begin with "pip", so unlike the other package branches nothing is put in
    // front.
    if (!words.empty() && words[0] == "pip") return package(std::move(words));
    return run(std::move(words));
  }
  if (s.starts_with("uv pip ")) {
    std::string_view rest = s.substr(7);
    if (contains_any(rest, kMetaWithQuotes)) return std::nullopt;
    return package(prefixed("pip", split_words(rest)));
  }
  // Also the path for lines that matched no branch above; unless their first two words are "uv"
  // and "run" the parser answers nullopt. "uv run main.py --fast" gives {"main.py", "--fast"}.
  if (auto target = parse_uv_run_managed_target(split_words(s))) return run(std::move(*target));
  return std::nullopt;
}

}  // namespace

std::optional<PythonCommandIntent> detect_python_command_intent(
    bool terminal, const std::optional<std::string>& program,
    const std::vector<std::string>& args) {
  // In terminal mode `program` plays no part; in direct mode a missing program means no intent.
  return terminal ? detect_terminal(args) : detect_direct(program, args);
}

base::Result<std::vector<std::string>, std::string> parse_python_compat_words(
    std::string_view text) {
  Words words;
  std::string current;
  bool single = false;
  bool dbl = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::CodePointAt c = base::code_point_at(text, pos);
    // Outside single quotes, and so also inside double quotes, a backslash is dropped and the next
    // character taken literally, whatever it is. At the very end of the text the backslash itself
    // is kept.
    if (c.value == U'\\' && !single) {
      if (pos + 1 >= text.size()) {
        current += '\\';
        ++pos;
        continue;
      }
      // Takes a whole code point, so an escaped multi-byte character is not cut apart.
      const base::CodePointAt next = base::code_point_at(text, pos + 1);
      current.append(text.substr(pos + 1, next.length));
      pos += 1 + next.length;
      continue;
    }
    // The position moves on before the branches, which is why the last one steps back by c.length
    // to copy the character.
    pos += c.length;
    if (c.value == U'\'' && !dbl) {
      single = !single;
    } else if (c.value == U'"' && !single) {
      dbl = !dbl;
    } else if (!single && !dbl && base::is_unicode_white_space(c.value)) {
      // std::exchange empties `current` as the word is stored, ready for the next one.
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current.append(text.substr(pos - c.length, c.length));
    }
  }
  // Checked before the last word is stored, so an open quote fails the whole call instead of
  // returning a partial list.
  if (single || dbl) return base::Err(std::string(kUnmatchedQuotes));
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// {"-c", "print(1)", "+", "2"} becomes {"-c", "print(1) + 2"}, because the interpreter takes its
// code as one argument. This applies only with "-c" in front; {"-u", "-c", "x"} comes back as it
// was, and "-c" alone gets an empty code argument.
std::vector<std::string> canonicalize_python_cli_args(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "-c") return words;
  return {"-c", inline_code(words, 1)};
}

std::optional<std::vector<std::string>> parse_uv_run_managed_target(
    const std::vector<std::string>& words) {
  if (words.size() < 3 || words[0] != "uv" || words[1] != "run") return std::nullopt;
  const std::size_t i = skip_options(words, 2, {"--with", "--from", "--python", "--project"});
  if (i >= words.size()) return std::nullopt;
  const std::string& target = words[i];
  // An interpreter word is dropped, as the result holds only Python's own arguments; a script name
  // is itself the first of those and stays. So "uv run python a.py" and "uv run a.py" both give
  // {"a.py"}.
  if (is_python_word(target)) return canonicalize_python_cli_args(tail(words, i + 1));
  if (target.size() < 3 || !target.ends_with(".py")) return std::nullopt;
  return tail(words, i);
}

// Sends pip calls to uv: "pip install x", "python -m pip install x" and "python pip install x" all
// become "uv" with {"pip", "install", "x"}. Anything else is returned as given, with the program
// text not normalized.
ProgramAndArgs rewrite_direct_pip_like_command(std::string_view program,
                                               const std::vector<std::string>& args) {
  const auto name = normalize_program_name(program);
  if (name == "pip") return {"uv", prefixed("pip", args)};
  if (name && is_python_word(*name)) {
    if (args.size() >= 2 && args[0] == "-m" && args[1] == "pip") {
      return {"uv", prefixed("pip", tail(args, 2))};
    }
    if (!args.empty() && args[0] == "pip") return {"uv", prefixed("pip", tail(args, 1))};
  }
  return {std::string(program), args};
}

ProgramAndArgs rewrite_direct_uv_run_python_command(std::string_view program,
                                                    const std::vector<std::string>& args) {
  ProgramAndArgs unchanged{std::string(program), args};
  if (normalize_program_name(program) != "uv") return unchanged;
  const Words words = prefixed("uv", args);
  if (words.size() < 3 || words[1] != "run") return unchanged;
  // No option is listed as taking a value, so "uv run --with rich python x.py" stops at "rich" and
  // stays a uv command. This matters because the options skipped here are lost in the rewrite:
  // listing "--with" would drop the requested package.
  const std::size_t i = skip_options(words, 2, {});
  if (i >= words.size() || !is_python_word(words[i])) return unchanged;
  if (i + 1 < words.size() && words[i + 1] == "-c") {
    // The words after "-c" become one code argument, as canonicalize_python_cli_args would make
    // them.
    return {"python", {"-c", inline_code(words, i + 2)}};
  }
  return {"python", tail(words, i + 1)};
}

std::string trim_matching_quotes(std::string_view text) {
  // One pair only, so nested quotes keep their inner pair. The size check leaves a single quote
  // character alone.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

// Steps over leading assignments and wrapper commands to the word that names the program, then
// judges that word. In "FOO=1 env -i BAR=2 python x.py" the index moves from "FOO=1" to "env",
// past "-i" and "BAR=2", and stops at "python".
bool terminal_simple_command_invokes_python(const std::vector<std::string>& words) {
  std::size_t i = 0;
  for (;;) {
    if (i >= words.size()) return false;
    if (is_assignment(words[i])) {
      ++i;
      continue;
    }
    const std::string name = terminal_word_name(words[i]);
    static constexpr std::string_view kWrappers[] = {"env",   "time",    "sudo",
                                                     "nohup", "command", "arch"};
    if (std::find(std::begin(kWrappers), std::end(kWrappers), name) == std::end(kWrappers)) break;
    // After a wrapper the loop starts again, so chains such as "sudo env python" are followed.
    // Every pass moves the index or leaves the loop, which guarantees that it ends.
    ++i;
    while (i < words.size() && (starts_with_dash(words[i]) || is_assignment(words[i]))) ++i;
  }

  const std::string name = terminal_word_name(words[i]);
  static constexpr std::string_view kPythonNames[] = {
      "py",          "python", "python3", "py.exe",  "python.exe",
      "python3.exe", "pip",    "pip3",    "pip.exe", "pip3.exe"};
  if (std::find(std::begin(kPythonNames), std::end(kPythonNames), name) != std::end(kPythonNames)) {
    return true;
  }
  if (name != "uv") return false;
  // These options take the next word as their value; without the list, the path in "uv --project
  // dir run x" would be taken for the subcommand.
  const std::size_t j =
      skip_options(words, i + 1, {"--python", "--project", "--directory", "--config-file"});
  if (j >= words.size()) return false;
  const std::string& w = words[j];
  // Any "uv run" counts, whatever it runs, while "uv sync" does not.
  return w == "-c" || w == "py" || w == "pip" || w == "run" || w == "python" || w == "python3" ||
         (w.size() >= 3 && w.ends_with(".py"));
}

bool is_uv_run_with_skill_project(std::string_view cwd, std::string_view program,
                                  const std::vector<std::string>& args) {
  if (normalize_program_name(program) != "uv" || args.size() < 2 || args[0] != "run") return false;
  std::optional<std::string> project;
  // The first --project decides, and a "--" met before it ends the search, since what follows
  // belongs to the command being run.
  for (std::size_t i = 1; i < args.size() && !project; ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--project") {
      if (i + 1 >= args.size()) return false;
      project = args[i + 1];
    } else if (args[i].starts_with("--project=")) {
      // 10 is the length of "--project=".
      project = args[i].substr(10);
    }
  }
  if (!project) return false;
  std::filesystem::path dir(*project);
  // Relative to the folder of the call, not to that of this process.
  if (dir.is_relative()) dir = std::filesystem::path(cwd) / dir;
  std::error_code ec;
  // The error_code overload does not throw; a file that is missing or cannot be examined counts as
  // absent.
  return std::filesystem::is_regular_file(dir / "SKILL.md", ec) &&
         std::filesystem::is_regular_file(dir / "pyproject.toml", ec);
}

// Goes two levels up from the interpreter and looks for the marker file: "/w/.venv/bin/python"
// leads to "/w/.venv/pyvenv.cfg". Nothing is started, and the interpreter itself need not exist
// for the answer to be true.
bool is_venv_python_path(std::string_view program, std::string_view cwd) {
  const std::string_view trimmed = base::trim_unicode(program);
  const auto file_name = path_file_name(trimmed);
  if (!file_name || !base::is_valid_utf8(*file_name)) return false;
  if (!is_interpreter_file_name(*file_name)) return false;
  std::filesystem::path path(trimmed);
  if (path.is_relative()) path = std::filesystem::path(cwd) / path;
  const auto parent = path_parent(path.native());
  if (!parent) return false;
  const auto venv = path_parent(*parent);
  if (!venv) return false;
  return path_exists(std::filesystem::path(*venv) / "pyvenv.cfg");
}

base::Result<void, std::string> validate_python_process_target(std::string_view program,
                                                               std::string_view cwd) {
  const std::string_view trimmed = base::trim_unicode(program);
  // A bare name such as "python" passes, as only a program given with a path is judged.
  // "/usr/bin/python3" is refused unless is_venv_python_path accepts it, and a path to any other
  // file name passes.
  if (path_component_count(trimmed) < 2) return {};
  const auto file_name = path_file_name(trimmed);
  if (!file_name) return {};
  if (!is_interpreter_file_name(*file_name)) return {};
  if (is_venv_python_path(trimmed, cwd)) return {};
  return base::Err(std::string(kManagedVenvRequired));
}

void add_venv_site_packages_to_pythonpath(EnvPairs& pairs,
                                          const std::optional<std::filesystem::path>& venv,
                                          const RuntimeEnv& runtime_env) {
  if (!venv) return;
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // Looks for lib/<name>/site-packages, the layout of a virtual environment on Unix-like systems.
  // If "lib" cannot be opened, `pairs` stays untouched.
  std::filesystem::directory_iterator it(*venv / "lib", ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::filesystem::path site = it->path() / "site-packages";
    if (path_exists(site)) found.push_back(std::move(site));
  }
  if (found.empty()) return;

  std::string joined;
  for (const auto& p : found) {
    // A path that contains the separator would be read back as two entries, so the whole change is
    // dropped, including folders already joined.
    if (p.native().find(kPathListSeparator) != std::string::npos) return;
    if (!joined.empty()) joined += kPathListSeparator;
    joined += p.native();
  }
  std::optional<std::string> current;
  // The child's own pairs win over the runtime's environment. Whichever value is found goes after
  // the site-packages folders, so modules there are found first.
  if (const std::string* own = find_env(pairs, "PYTHONPATH")) {
    current = *own;
  } else {
    current = runtime_env.get("PYTHONPATH");
  }
  if (current) {
    // An empty value is one empty entry, as the platform's list splitting has it.
    joined += kPathListSeparator;
    joined += *current;
  }
  upsert_env(pairs, "PYTHONPATH", base::decode_utf8_lossy(joined));
}

}  // namespace tessaron::tools::process
