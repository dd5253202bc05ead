/*
 * Checks how one line of terminal input is cut into tokens, which shell is picked to run it, and
 * how the line is passed to that shell. The first tests call the tokenizer and the candidate list
 * directly; the fixture tests go through resolve_process_target in terminal mode. There a line
 * that runs Python is refused first, then a shell is searched for, and only then is the number of
 * arguments checked. PATH points at a temporary directory of fake shells, so the machine's own
 * shells have no influence.
 */
#include "tools/process/terminal_shell.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tools/process/fake_python_context.h"
#include "tools/process/runtime_env.h"

namespace tessaron::tools::process {
namespace process_terminal_shell_test {

using Words = std::vector<std::string>;

// Tokens written compactly: a word as itself, a separator as "|".
Words compact(const std::vector<TerminalCommandToken>& tokens) {
  Words out;
  for (const auto& t : tokens) {
    // Separators all look alike here, so the cases check where a line is cut and not which
    // operator cut it.
    out.push_back(t.kind == TerminalCommandToken::Kind::kSeparator ? "|" : t.text);
  }
  return out;
}

// "&&" is one separator, so "a&&&b" is cut by "&&" and then "&". Line feeds and parentheses
// separate as well, which lets a command inside "$(...)" start a segment of its own. A backslash
// is an ordinary character, an unclosed quote runs to the end of the line, and empty quoted words
// vanish. "2>&1" is cut at its "&".
TEST(TokenizeTerminalCommand, WordsAndSeparators) {
  struct Case {
    std::string line;
    Words want;
  };
  const Case cases[] = {
      {"a'b c'd", {"ab cd"}},
      {"echo '' \"\"", {"echo"}},
      {"echo one;python x", {"echo", "one", "|", "python", "x"}},
      {"a&&b||c|d&e", {"a", "|", "b", "|", "c", "|", "d", "|", "e"}},
      {"a&&&b", {"a", "|", "|", "b"}},
      {"x\ty\rz", {"x", "y", "z"}},
      {"a\nb", {"a", "|", "b"}},
      {"$(python x)", {"$", "|", "python", "x", "|"}},
      {"\"a;b|c\" 'd\ne'", {"a;b|c", "d\ne"}},
      {"echo 'abc", {"echo", "abc"}},
      {"a\\ b", {"a\\", "b"}},
      {"a\u00A0b\vc", {"a\u00A0b\vc"}},
      {"x >out 2>&1", {"x", ">out", "2>", "|", "1"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(tokenize_terminal_command(c.line)), c.want) << c.line;
}

// SHELL comes first as written, then its file name, then the fixed names not yet listed. Repeats
// are found without regard to case: "Fish" from SHELL keeps "fish" from being added again.
TEST(ShellCandidates, ShellFirstThenFixedNamesWithoutRepeats) {
  const Words fixed = {"nu", "fish", "xonsh", "pwsh", "elvish", "ion", "zsh", "bash", "sh"};
  EXPECT_EQ(shell_candidates(FixedRuntimeEnv{}), fixed);
  EXPECT_EQ(
      shell_candidates(FixedRuntimeEnv{{"SHELL", "/bin/zsh"}}),
      (Words{"/bin/zsh", "zsh", "nu", "fish", "xonsh", "pwsh", "elvish", "ion", "bash", "sh"}));
  EXPECT_EQ(shell_candidates(FixedRuntimeEnv{{"SHELL", "/opt/My Shells/Fish/"}}),
            (Words{"/opt/My Shells/Fish/", "Fish", "nu", "xonsh", "pwsh", "elvish", "ion", "zsh",
                   "bash", "sh"}));
  EXPECT_EQ(shell_candidates(FixedRuntimeEnv{{"SHELL", "  "}}), fixed);

  Words list;
  // The set carries what was seen from one call to the next. It must be the same set throughout,
  // or "bash" and "BASH" would be added after " Bash ", which the list keeps with its spaces.
  std::set<std::string> keys;
  for (const char* c : {" Bash ", "bash", "", "\t", "BASH", "sh"})
    push_shell_candidate(list, keys, c);
  EXPECT_EQ(list, (Words{" Bash ", "sh"}));
}

class TerminalTarget : public testing::Test {
 protected:
  base::Result<ResolvedProcessTarget, std::string> resolve(Words args, EnvPairs call_env = {}) {
    ProcessTargetRequest request;
    request.terminal = true;
    request.args = std::move(args);
    request.env = std::move(call_env);
    request.cwd = dir_.path().string();
    // Through the public entry point: terminal mode lands here.
    return resolve_process_target(request, TargetDeps{python_, runtime_});
  }
  std::string fake_shell(const char* name) {
    // The script's body does not matter: the tests look at which shell is chosen and with what
    // arguments.
    return test::write_fake_executable(dir_ / "bin", name, "exit 0\n").string();
  }

  // Must be declared before runtime_, whose initializer reads dir_; members are initialized in the
  // order of declaration.
  test::TempDir dir_;
  test::FakePythonContext python_;
  FixedRuntimeEnv runtime_{{"PATH", (dir_ / "bin").string()}};
};

// Without SHELL, pwsh wins because the fixed names put it before zsh and bash. If SHELL names a
// missing path, its file name is tried next and found on PATH, so "/nowhere/zsh" gives plain
// "zsh". A line that is just an option the shell knows is passed alone; for pwsh the case must
// match, so "-noprofile" goes through -Command.
TEST_F(TerminalTarget, ChoosesAShellAndWrapsTheLine) {
  const std::string zsh = fake_shell("zsh");
  fake_shell("bash");
  fake_shell("pwsh");
  // cmd is not among the fixed names, so only SHELL can select it.
  const std::string cmd = fake_shell("CMD.EXE");
  struct Case {
    const char* name;
    std::optional<std::string> shell_var;
    std::string line;
    std::string program;
    Words args;
  };
  const Case cases[] = {
      {"shell_var_path", zsh, "ls | wc -l", zsh, {"-c", "ls | wc -l"}},
      {"shell_var_missing_path", "/nowhere/zsh", "ls", "zsh", {"-c", "ls"}},
      {"pwsh_by_name", std::nullopt, "Get-ChildItem", "pwsh", {"-Command", "Get-ChildItem"}},
      {"pwsh_option_alone", std::nullopt, "-NoProfile", "pwsh", {"-NoProfile"}},
      {"pwsh_option_case_sensitive",
       std::nullopt,
       "-noprofile",
       "pwsh",
       {"-Command", "-noprofile"}},
      {"cmd", cmd, "dir", cmd, {"/C", "dir"}},
      {"cmd_option_alone", cmd, "/K", cmd, {"/K"}},
      {"posix_option_alone", zsh, "-l", zsh, {"-l"}},
  };
  for (const auto& c : cases) {
    // Set back for every case, or the SHELL of the previous one would still be in force.
    runtime_ = FixedRuntimeEnv{{"PATH", (dir_ / "bin").string()}};
    if (c.shell_var)
      runtime_ = FixedRuntimeEnv{{"PATH", (dir_ / "bin").string()}, {"SHELL", *c.shell_var}};
    auto got = resolve({c.line});
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->program, c.program) << c.name;
    EXPECT_EQ(got->args, c.args) << c.name;
  }
}

// The search is made anew on each resolve, so adding fish between the two calls changes the
// answer.
TEST_F(TerminalTarget, OnlyBashOnPathGivesTheNameNotThePath) {
  fake_shell("bash");
  auto got = resolve({"-l"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, "bash");
  EXPECT_EQ(got->args, Words{"-l"});

  // The fixed names keep their order: fish comes before bash.
  fake_shell("fish");
  got = resolve({"echo hi"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, "fish");
  EXPECT_EQ(got->args, (Words{"-c", "echo hi"}));
}

// The four fixed pairs follow the shell's and the call's. Earlier values are not removed, so TERM
// appears three times and CI twice.
TEST_F(TerminalTarget, EnvironmentEndsWithTheFourTerminalPairs) {
  fake_shell("sh");
  python_.shell_env = {{"PATH", "/shell"}, {"TERM", "vt100"}};
  auto got = resolve({"echo hi"}, {{"TERM", "xterm"}, {"CI", "0"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->env, (EnvPairs{{"PATH", "/shell"},
                                {"TERM", "vt100"},
                                {"TERM", "xterm"},
                                {"CI", "0"},
                                {"CI", "1"},
                                {"NONINTERACTIVE", "1"},
                                {"NO_COLOR", "1"},
                                {"TERM", "dumb"}}));
}

// Each segment is judged by its command word, after leading assignments and sudo with its options
// are skipped. A quoted "python x" is only an argument to echo. pytest is refused when it is the
// whole line but not when piped into tee.
TEST_F(TerminalTarget, RefusesPythonBeforeAnythingElse) {
  fake_shell("sh");
  struct Case {
    std::string line;
    bool refused;
  };
  const Case cases[] = {
      {"cat a.txt | python3 -c 'print(1)'", true},
      {"FOO=1 sudo -E python3 x.py", true},
      {"uv pip install requests", true},
      {"pytest -q", true},
      {"ls && (cd x; pip install y)", true},
      {"echo hi\n/usr/bin/python3 x.py", true},
      {"  python3  ", true},
      {"echo 'python x'", false},
      {"pytest -q | tee log", false},
      {"git status; npm test", false},
  };
  for (const auto& c : cases) {
    // The count must not move for a refused line: the refusal comes before the shell environment
    // is requested.
    const int shell_calls = python_.shell_calls;
    auto got = resolve({c.line});
    EXPECT_EQ(!got.ok(), c.refused) << c.line;
    if (c.refused) {
      EXPECT_EQ(got.error(), kTerminalBlocksPython) << c.line;
      EXPECT_EQ(python_.shell_calls, shell_calls) << c.line;
    }
  }
}

// The same empty argument list gives two different errors, depending on whether a shell was found
// first.
TEST_F(TerminalTarget, ArgumentCountIsCheckedAfterTheShellSearch) {
  EXPECT_EQ(resolve({}).error(), kNoShellAvailable);
  EXPECT_EQ(resolve({"ls"}).error(), kNoShellAvailable);
  fake_shell("sh");
  EXPECT_EQ(resolve({}).error(), kTerminalRequiresNonEmpty);
  EXPECT_EQ(resolve({"ls", "-l"}).error(), kTerminalRequiresCommand);
}

}  // namespace process_terminal_shell_test
}  // namespace tessaron::tools::process
