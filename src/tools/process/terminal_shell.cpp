/*
 * Resolves a terminal request: a line that would run Python is refused first, then the environment
 * is assembled, a shell is picked from an ordered candidate list, and the line is wrapped in that
 * shell's arguments. The tokenizer serves only the refusal; the shell receives the original line.
 * The search tells a shell that is missing, which moves on to the next candidate, from a search
 * that was cut, which ends the call.
 */
#include "tools/process/terminal_shell.h"

#include <algorithm>

#include "base/spawn.h"
#include "base/text.h"
#include "tools/process/path_parts.h"
#include "tools/process/python_context.h"
#include "tools/process/python_rewrite.h"
#include "tools/process/runtime_env.h"

namespace tessaron::tools::process {
namespace {

// Judges each simple command by itself: "cd x && python a.py" is checked as {"cd", "x"} and then
// {"python", "a.py"}. The last command has no separator after it, hence the check behind the loop.
// Finally the untokenized line goes through the general detection as a second test.
bool refuses_python(const std::string& line) {
  std::vector<std::string> command;
  for (TerminalCommandToken& token : tokenize_terminal_command(line)) {
    if (token.kind == TerminalCommandToken::Kind::kWord) {
      command.push_back(std::move(token.text));
      continue;
    }
    if (terminal_simple_command_invokes_python(command)) return true;
    command.clear();
  }
  if (terminal_simple_command_invokes_python(command)) return true;
  return detect_python_command_intent(true, std::nullopt, {line}).has_value();
}

// Whether the shell can be found; the PATH search within the call's
// bounds (a PATH entry that never answers cuts it: `cut`).
bool usable_shell(const std::string& candidate, const RuntimeEnv& runtime_env,
                  const base::WaitBounds& bounds, bool& cut) {
  if (!candidate.empty() && candidate.front() == '/') return path_exists(candidate);
  // Without a PATH only a candidate given as an absolute path can be usable.
  const auto path = runtime_env.get("PATH");
  if (!path) return false;
  // Two layers of result: an error means the search was cut, while a success holding nothing means
  // that the name is not on PATH.
  auto found = base::find_executable(candidate, *path, bounds);
  if (!found) {
    cut = true;
    return false;
  }
  return found->has_value();
}

std::vector<std::string> shell_args(const std::string& shell, const std::string& line) {
  // Compares by normalized name, so "/opt/PWSH.exe" counts as "pwsh". A shell without a usable
  // name falls through to the "-c" form.
  const std::string kind = normalize_program_name(shell).value_or("");
  if (kind == "cmd") {
    // Only a line that is exactly the two-character option passes alone; "/c dir" becomes {"/C",
    // "/c dir"}.
    const bool option = line.size() == 2 && line[0] == '/' &&
                        (line[1] == 'c' || line[1] == 'C' || line[1] == 'k' || line[1] == 'K');
    if (option) return {line};
    return {"/C", line};
  }
  if (kind == "powershell" || kind == "pwsh") {
    static constexpr std::string_view kOptions[] = {"-c",       "-f",         "-File",
                                                    "-Command", "-NoProfile", "-NonInteractive"};
    // The whole line must equal one of the options, case included, so "-NoProfile x" is still
    // wrapped behind "-Command".
    if (std::find(std::begin(kOptions), std::end(kOptions), line) != std::end(kOptions)) {
      return {line};
    }
    return {"-Command", line};
  }
  // Broader than the branches above: whatever begins with "-" is passed as one argument, not split
  // at its spaces.
  if (!line.empty() && line.front() == '-') return {line};
  return {"-c", line};
}

}  // namespace

std::vector<TerminalCommandToken> tokenize_terminal_command(std::string_view line) {
  std::vector<TerminalCommandToken> tokens;
  std::string word;
  char quote = 0;
  auto end_word = [&] {
    // The exchange empties `word` for the next one. Empty words are dropped, so a bare pair of
    // quotes yields no token.
    if (!word.empty())
      tokens.push_back({TerminalCommandToken::Kind::kWord, std::exchange(word, {})});
  };
  auto separator = [&] {
    // The pending word has to be pushed first, or it would land in the next simple command.
    end_word();
    tokens.push_back({TerminalCommandToken::Kind::kSeparator, {}});
  };
  // Only ASCII characters have a meaning here, and no byte of a multi-byte
  // UTF-8 sequence is ASCII, so bytes can be walked one at a time.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      // Only the same quote character closes the group, and closing does not end the word:
      // py"thon" gives the single word python. Separators inside quotes are plain text.
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    switch (c) {
      case '\t':
      case '\r':
      case ' ':
        end_word();
        break;
      case '\n':
      case '(':
      case ')':
      case ';':
        separator();
        break;
      case '&':
      case '|':
        // Skips the second half of "&&" or "||" so that the pair gives one separator; a mixed "|&"
        // gives two.
        if (i + 1 < line.size() && line[i + 1] == c) ++i;
        separator();
        break;
      case '"':
      case '\'':
        quote = c;
        break;
      default:
        word += c;
    }
  }
  end_word();
  return tokens;
}

void push_shell_candidate(std::vector<std::string>& candidates, std::set<std::string>& keys,
                          std::string_view candidate) {
  const std::string_view trimmed = base::trim_unicode(candidate);
  if (trimmed.empty()) return;
  std::string key(trimmed);
  for (char& c : key) c = base::ascii_lower(c);
  // The set decides and the vector keeps the order, so the first spelling of a shell wins and
  // later ones are ignored.
  if (keys.insert(std::move(key)).second) candidates.emplace_back(candidate);
}

std::vector<std::string> shell_candidates(const RuntimeEnv& runtime_env) {
  std::vector<std::string> candidates;
  std::set<std::string> keys;
  if (const auto shell = runtime_env.get("SHELL")) {
    // With SHELL="/bin/zsh" the list starts "/bin/zsh", "zsh", and the "zsh" of the fixed list is
    // then skipped. The bare name lets PATH supply the shell when the absolute path does not
    // exist.
    push_shell_candidate(candidates, keys, base::decode_utf8_lossy(*shell));
    if (const auto name = path_file_name(*shell); name && base::is_valid_utf8(*name)) {
      push_shell_candidate(candidates, keys, *name);
    }
  }
  for (std::string_view name :
       {"nu", "fish", "xonsh", "pwsh", "elvish", "ion", "zsh", "bash", "sh"}) {
    push_shell_candidate(candidates, keys, name);
  }
  return candidates;
}

base::Result<ResolvedProcessTarget, std::string> resolve_terminal_target(
    const ProcessTargetRequest& request, const TargetDeps& deps, std::stop_token stop) {
  // Comes before the environment is resolved, so a refused line costs no blocking work. Looking at
  // the first argument is enough, since a request with more than one is rejected below.
  if (!request.args.empty() && refuses_python(request.args[0])) {
    return base::Err(std::string(kTerminalBlocksPython));
  }

  auto shell_env = deps.python.resolve_shell_environment_with_runtime_cwd(
      request.cwd, request.workspace, request.runtime_cwd, stop, request.probe_wait);
  if (!shell_env) return base::Err(std::move(shell_env).error());
  EnvPairs env = std::move(*shell_env);
  env.insert(env.end(), request.env.begin(), request.env.end());
  // Last, so that they win over the same names from the call and the shell.
  env.insert(env.end(),
             {{"CI", "1"}, {"NONINTERACTIVE", "1"}, {"NO_COLOR", "1"}, {"TERM", "dumb"}});

  std::optional<std::string> shell;
  // Part of the start: bounded as the wait for the exec is, from now, so
  // that a command whose environment waited out the call's time-out for a
  // late Python still finds its shell (as a direct program is still found).
  const base::WaitBounds search_bounds = request.start_limit
                                             ? base::WaitBounds::within(*request.start_limit, stop)
                                             : base::WaitBounds(base::kNoDeadline, stop);
  bool cut = false;
  // Takes the first usable candidate. A cut search ends the loop at once, because the remaining
  // names would be sought on the same PATH with the same bounds.
  for (std::string& candidate : shell_candidates(deps.runtime_env)) {
    if (usable_shell(candidate, deps.runtime_env, search_bounds, cut)) {
      shell = std::move(candidate);
      break;
    }
    if (cut) {
      // The call's time-out or cancel came first (probe_cut_error words it).
      if (request.probe_wait != nullptr) request.probe_wait->mark_cut();
      return base::Err("unable to find a shell because a PATH entry did not answer");
    }
  }
  if (!shell) return base::Err(std::string(kNoShellAvailable));
  // The argument count is checked last, so a failed environment or a missing shell is reported
  // ahead of it. Both checks must precede args[0] below.
  if (request.args.empty()) return base::Err(std::string(kTerminalRequiresNonEmpty));
  if (request.args.size() > 1) return base::Err(std::string(kTerminalRequiresCommand));

  // Built before the return statement moves the text out of `shell`.
  std::vector<std::string> args = shell_args(*shell, request.args[0]);
  return ResolvedProcessTarget{std::move(*shell), std::move(args), std::move(env)};
}

}  // namespace tessaron::tools::process
