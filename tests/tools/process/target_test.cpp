/*
 * Checks how a requested program, its arguments and its environment become the command that is
 * finally run. The table tests at the top feed plain strings to the helper functions; the fixture
 * tests after them send whole requests through resolve_process_target, with a fake Python context
 * and a fixed runtime environment. Files planted in a temporary directory, the shell environment
 * and the request's fields then decide the result. Expected environments are ordered lists in
 * which a name may occur twice, so the position of a pair is part of what is checked.
 */
#include "tools/process/target.h"

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "support/child_limit.h"
#include "support/temp_dir.h"
#include "tools/process/fake_python_context.h"
#include "tools/process/python_rewrite.h"
#include "tools/process/runtime_env.h"

namespace tessaron::tools::process {
namespace process_target_test {

using Words = std::vector<std::string>;

// The key is the last path component, trimmed, lower-cased and without a known script or
// executable suffix. Blank text has no key (nullopt), whereas ".exe" has the empty key, so the two
// results stay distinct. A trailing slash is skipped ("/usr/bin/" gives "bin"), but a trailing
// backslash leaves the whole text. Lower-casing touches ASCII letters only, which is why "Ünïcode"
// comes back unchanged.
TEST(NormalizeProgramName, KeyOfAProgramText) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/usr/local/bin/Python3", "python3"},
      {"C:\\Tools\\UV.EXE", "uv"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"  git  ", "git"},
      {"npm.CMD", "npm"},
      {"run.bat", "run"},
      {"Setup.ps1", "setup"},
      {".exe", ""},
      {"exe", "exe"},
      {"/usr/bin/", "bin"},
      {"C:\\Dir\\", "c:\\dir\\"},
      {"Ünïcode", "Ünïcode"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_program_name(c.text), c.want) << c.text;
}

// Without a program the first argument is read as a command line. It is split only if its first
// word, ended by a space, names a Python tool; otherwise the whole text is the program, as with
// "git status". With a program, a lone argument is split for python, uv and pip but not for git,
// and two or more arguments are left as they are. Splitting follows shell quotes and drops empty
// words, so "uv ''" gives uv with no arguments.
TEST(InferDirectProgramAndArgs, SplitsCompatCommandLines) {
  struct Case {
    const char* name;
    std::optional<std::string> program;
    Words args;
    std::optional<ProgramAndArgs> want;  // none: the error `error`
    std::string_view error = {};
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {}, std::nullopt, kDirectProgramRequired},
      {"python_line",
       std::nullopt,
       {"python -m pip install 'rich>=13'", "x"},
       ProgramAndArgs{"python", {"-m", "pip", "install", "rich>=13", "x"}}},
      {"other_line_kept_whole",
       std::nullopt,
       {"git status", "x"},
       ProgramAndArgs{"git status", {"x"}}},
      {"python_without_space", std::nullopt, {"python\tx.py"}, ProgramAndArgs{"python\tx.py", {}}},
      {"first_word_only_named",
       std::nullopt,
       {"/usr/bin/UV run x.py"},
       ProgramAndArgs{"/usr/bin/UV", {"run", "x.py"}}},
      {"empty_split", std::nullopt, {"uv ''"}, ProgramAndArgs{"uv", {}}},
      {"quoted_first_word_kept_whole", std::nullopt, {"'' uv"}, ProgramAndArgs{"'' uv", {}}},
      {"unmatched", std::nullopt, {"pip install 'x"}, std::nullopt, kUnmatchedQuotes},
      {"program_one_arg",
       "python",
       {" -m pip install 'rich>=13' "},
       ProgramAndArgs{"python", {"-m", "pip", "install", "rich>=13"}}},
      {"program_one_arg_git", "git", {"log --oneline"}, ProgramAndArgs{"git", {"log --oneline"}}},
      {"program_two_args", "python", {"a b", "c"}, ProgramAndArgs{"python", {"a b", "c"}}},
      {"program_quotes_only", "uv", {"'' \"\""}, ProgramAndArgs{"uv", {}}},
      {"program_unmatched", "pip", {"install \"x"}, std::nullopt, kUnmatchedQuotes},
      {"program_no_args", "python", {}, ProgramAndArgs{"python", {}}},
  };
  for (const auto& c : cases) {
    auto got = infer_direct_program_and_args(c.program, c.args);
    if (c.want) {
      // The text after << is evaluated only when the assertion fails, so error() is never called
      // on a successful result.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

// The first argument is dropped only if its normalized key equals the program's and something
// follows it. For git and npm what follows must be an option, because a plain word could make the
// repeated name a real argument: {"git", "status"} is kept, {"git", "-C", "x"} loses its first
// word. python and python3 are different keys, and a blank program has no key to match.
TEST(NormalizedRunProcessArgs, DropsARepeatedProgram) {
  struct Case {
    std::string program;
    Words args;
    Words want;
  };
  const Case cases[] = {
      {"git", {"git", "status"}, {"git", "status"}},
      {"git", {"git", "-C", "x"}, {"-C", "x"}},
      {"python3", {"/usr/bin/python3", "app.py"}, {"app.py"}},
      {"uv", {"uv"}, {"uv"}},
      {"npm", {"npm", "install"}, {"npm", "install"}},
      {"npm", {"npm", "--version"}, {"--version"}},
      {"UV.exe", {"uv", "pip"}, {"pip"}},
      {"python", {"python3", "x.py"}, {"python3", "x.py"}},
      {"  ", {"  ", "-x"}, {"  ", "-x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_run_process_args(c.program, c.args), c.want) << c.program;
  }
}

TEST(ValidateTerminalArgs, ExactlyOneNonBlankCommand) {
  EXPECT_TRUE(validate_terminal_args({"ls"}));
  EXPECT_EQ(validate_terminal_args({}).error(), kTerminalRequiresCommand);
  EXPECT_EQ(validate_terminal_args({"a", "b"}).error(), kTerminalRequiresCommand);
  // U+3000, the ideographic space, counts as blank too, so the check goes by Unicode white space
  // and not by ASCII alone.
  EXPECT_EQ(validate_terminal_args({" \t\u3000"}).error(), kTerminalRequiresNonEmpty);
}

// GoogleTest builds a new fixture object for each test, so the temporary directory, the fake's
// call counters and its environments start fresh every time.
class ResolveProcessTarget : public testing::Test {
 protected:
  base::Result<ResolvedProcessTarget, std::string> resolve(ProcessTargetRequest request) {
    // The dependencies are put together anew on each call, so a test can change python_ or
    // runtime_ between two resolves and see the effect.
    return resolve_process_target(request, TargetDeps{python_, runtime_});
  }
  ProcessTargetRequest direct(std::string program, Words args) {
    ProcessTargetRequest r;
    r.program = std::move(program);
    r.args = std::move(args);
    // This directory is only named, not created; tests that need files in it write them
    // themselves.
    r.cwd = (dir_ / "cwd").string();
    return r;
  }
  // An empty bin/python is enough here: the search for a venv goes by the file being there and
  // does not run it.
  void make_venv(const std::filesystem::path& venv) { test::write_file(venv / "bin/python", ""); }

  test::TempDir dir_;
  test::FakePythonContext python_;
  FixedRuntimeEnv runtime_{{"PATH", "/usr/bin:/bin"}};
};

// Shows the full order of the environment: the shell's pairs first, with the venv's bin directory
// put in front of the shell's PATH in place, then the pairs added for the venv, then the call's
// own pairs unchanged. PATH therefore appears twice, first as the venv's bin plus ":/shell/bin"
// and later as "/call".
TEST_F(ResolveProcessTarget, ExplicitVenvInTheWorkingDirectory) {
  const auto venv = dir_ / "cwd/.venv";
  make_venv(venv);
  // The PYTHONPATH pair expected below exists because of this directory.
  std::filesystem::create_directories(venv / "lib/python3.12/site-packages");
  python_.shell_env = {{"PATH", "/shell/bin"}, {"A", "1"}};
  auto request = direct("python", {"script.py"});
  request.env = {{"PATH", "/call"}, {"B", "2"}};

  auto got = resolve(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, (venv / "bin/python").string());
  EXPECT_EQ(got->args, Words{"script.py"});
  const EnvPairs want = {
      {"PATH", (venv / "bin").string() + ":/shell/bin"},
      {"A", "1"},
      {"VIRTUAL_ENV", venv.string()},
      {"TESSARON_PYTHON_RUNTIME_ROOT", (dir_ / "cwd").string()},
      {"PYTHONPATH", (venv / "lib/python3.12/site-packages").string()},
      {"PATH", "/call"},
      {"B", "2"},
  };
  EXPECT_EQ(got->env, want);
  // A venv found on disk settles the matter, so the managed context is not asked for.
  EXPECT_EQ(python_.context_calls, 0);
}

TEST_F(ResolveProcessTarget, ExplicitVenvCandidatesInOrder) {
  make_venv(dir_ / "cwd/.venv");
  make_venv(dir_ / "ws/.venv");
  make_venv(dir_ / "rt/.venv");
  // The single quotes around the code after -c are taken off, so the interpreter receives print(1)
  // and not a string literal.
  auto request = direct("python3", {"-c", "'print(1)'"});
  request.workspace = (dir_ / "ws").string();
  request.runtime_cwd = (dir_ / "rt").string();

  auto got = resolve(request);
  ASSERT_TRUE(got) << got.error();
  // With all three venvs present, the one below runtime_cwd wins.
  EXPECT_EQ(got->program, (dir_ / "rt/.venv/bin/python").string());
  EXPECT_EQ(got->args, (Words{"-c", "print(1)"}));
  // No PATH pair in the shell environment: the runtime's PATH follows.
  EXPECT_EQ(*find_env(got->env, "PATH"), (dir_ / "rt/.venv/bin").string() + ":/usr/bin:/bin");

  request.runtime_cwd.reset();
  // With runtime_cwd unset and the working directory's venv gone, the workspace's is the one left
  // to find.
  std::filesystem::remove_all(dir_ / "cwd/.venv");
  got = resolve(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, (dir_ / "ws/.venv/bin/python").string());
}

// The shell's VIRTUAL_ENV, once set, is the only candidate: if it is unusable the managed context
// is used, even though a good .venv sits in the working directory.
TEST_F(ResolveProcessTarget, ShellVirtualEnvDecidesAloneAndCallEnvIsNotConsulted) {
  make_venv(dir_ / "cwd/.venv");
  python_.set_context("/managed/.venv/bin/python", "/managed/.venv", {{"M", "1"}});

  // VIRTUAL_ENV without bin/python: the working directory's .venv is not tried.
  python_.shell_env = {{"VIRTUAL_ENV", (dir_ / "empty").string()}};
  auto got = resolve(direct("python", {"x.py"}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, "/managed/.venv/bin/python");
  EXPECT_EQ(got->env, (EnvPairs{{"M", "1"}}));
  EXPECT_EQ(python_.last_mode, PythonRuntimeMode::kAuto);

  // A usable VIRTUAL_ENV (trailing separator) is taken; the call's own is not.
  make_venv(dir_ / "env");
  python_.shell_env = {{"VIRTUAL_ENV", (dir_ / "env").string() + "/"}};
  auto request = direct("python", {"x.py"});
  request.env = {{"VIRTUAL_ENV", "/call/venv"}};
  got = resolve(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, (dir_ / "env/bin/python").string());
  // The runtime root is the parent of the chosen venv, here dir_ itself, and not the request's
  // cwd.
  EXPECT_EQ(*find_env(got->env, "TESSARON_PYTHON_RUNTIME_ROOT"), dir_.path().string());
  // The call's VIRTUAL_ENV had no say in the choice but is still handed on, after the pairs for
  // the venv.
  EXPECT_EQ(got->env.back(), (EnvPair{"VIRTUAL_ENV", "/call/venv"}));
}

// With no venv on disk that qualifies, the fake's managed context supplies the interpreter. "uv
// run --with rich a.py" is reduced to that interpreter with a.py alone, and the venv's
// site-packages goes in front of the context's own PYTHONPATH.
TEST_F(ResolveProcessTarget, ManagedContextRunsAndErrors) {
  const auto venv = dir_ / "host/.venv";
  std::filesystem::create_directories(venv / "lib/python3.12/site-packages");
  python_.set_context((venv / "bin/python").string(), venv, {{"PYTHONPATH", "/p"}});
  auto request = direct("uv", {"run", "--with", "rich", "a.py"});
  request.env = {{"C", "3"}};
  auto got = resolve(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, (venv / "bin/python").string());
  EXPECT_EQ(got->args, Words{"a.py"});
  EXPECT_EQ(got->env,
            (EnvPairs{{"PYTHONPATH", (venv / "lib/python3.12/site-packages").string() + ":/p"},
                      {"C", "3"}}));

  // Forms that recognition does not accept still run the managed interpreter.
  for (const char* program : {"PYTHON3", " python", "Py"}) {
    got = resolve(direct(program, {"x.py"}));
    ASSERT_TRUE(got) << program;
    EXPECT_EQ(got->program, (venv / "bin/python").string()) << program;
    EXPECT_EQ(got->args, Words{"x.py"}) << program;
  }

  // A failure to prepare the managed context is passed on word for word, also for the spellings
  // accepted only by the looser match.
  python_.context = base::Err(std::string("uv sync failed: boom"));
  for (const char* program : {"python", "pip", "Python"}) {
    got = resolve(direct(program, {"x"}));
    ASSERT_FALSE(got) << program;
    EXPECT_EQ(got.error(), "uv sync failed: boom");
  }
}

// Package commands run through uv with --python naming the managed venv. The pair is inserted at
// index 2, after "pip" and its subcommand; for a bare pip the list holds one word, so it goes at
// the end. An existing -p or --python= suppresses the insertion. The managed UV_PYTHON pair is
// still added in every case, after the call's.
TEST_F(ResolveProcessTarget, PackageRunTargetsTheManagedEnvironment) {
  python_.set_context("/h/.venv/bin/python", "/h/.venv", {{"PATH", "/h/.venv/bin"}});
  struct Case {
    const char* name;
    std::string program;
    Words args;
    Words want;
  };
  const Case cases[] = {
      {"insert_at_two",
       "uv",
       {"pip", "install", "x"},
       {"pip", "install", "--python", "/h/.venv", "x"}},
      {"pip_alone", "pip", {}, {"pip", "--python", "/h/.venv"}},
      {"short_p",
       "uv",
       {"pip", "install", "-p", "3.12", "x"},
       {"pip", "install", "-p", "3.12", "x"}},
      {"python_equals",
       "python",
       {"-m", "pip", "list", "--python=/x"},
       {"pip", "list", "--python=/x"}},
  };
  for (const auto& c : cases) {
    auto request = direct(c.program, c.args);
    request.env = {{"UV_PYTHON", "/call"}};
    auto got = resolve(request);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->program, "uv") << c.name;
    EXPECT_EQ(got->args, c.want) << c.name;
    EXPECT_EQ(got->env, (EnvPairs{{"PATH", "/h/.venv/bin"},
                                  {"UV_PYTHON", "/call"},
                                  {"UV_PYTHON", "/h/.venv"},
                                  {"UV_PROJECT_ENVIRONMENT", "/h/.venv"}}))
        << c.name;
  }

  // Without a venv directory the interpreter is the target.
  python_.set_context("/opt/py/bin/python", std::nullopt, {});
  auto got = resolve(direct("pip3", {"install", "x"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (Words{"pip", "install", "--python", "/opt/py/bin/python", "x"}));
}

// A program that is no Python tool keeps its name and receives the shell's pairs followed by the
// call's, with nothing filtered out.
TEST_F(ResolveProcessTarget, PlainRunsAndSkillProjects) {
  python_.shell_env = {{"PATH", "/shell"}, {"VIRTUAL_ENV", "/v"}, {"UV_PROJECT_ENVIRONMENT", "/u"}};
  auto request = direct("git", {"status"});
  request.env = {{"X", "1"}};
  auto got = resolve(request);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->program, "git");
  EXPECT_EQ(got->env, (EnvPairs{{"PATH", "/shell"},
                                {"VIRTUAL_ENV", "/v"},
                                {"UV_PROJECT_ENVIRONMENT", "/u"},
                                {"X", "1"}}));

  // The relative --project is looked up below the request's cwd, so the skill's two files are
  // planted there.
  test::write_file(dir_ / "cwd/skills/demo/SKILL.md", "");
  test::write_file(dir_ / "cwd/skills/demo/pyproject.toml", "");
  request = direct(" uv", {"run", "--project", "skills/demo", "main.py"});
  request.env = {{"VIRTUAL_ENV", "/call"}, {"Y", "2"}, {"UV_PROJECT_ENVIRONMENT", "/c"}};
  got = resolve(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, " uv");
  EXPECT_EQ(got->args, (Words{"run", "--project", "skills/demo", "main.py"}));
  // A skill project brings its own environment: VIRTUAL_ENV and UV_PROJECT_ENVIRONMENT are removed
  // from the shell's pairs and from the call's, and the rest keep their order.
  EXPECT_EQ(got->env, (EnvPairs{{"PATH", "/shell"}, {"Y", "2"}}));
  EXPECT_EQ(python_.context_calls, 0);

  ProcessTargetRequest no_program;
  EXPECT_EQ(resolve(no_program).error(), kDirectProgramRequired);
}

// Uses a real venv, because the interpreter check at the end needs more than the empty bin/python
// that serves the other tests.
TEST_F(ResolveProcessTarget, RealVenvPassesTheInterpreterCheck) {
  const auto cwd = dir_ / "cwd";
  std::filesystem::create_directories(cwd);
  auto made =
      base::run_and_collect({.program = "/usr/bin/python3",
                             .args = {"-m", "venv", "--without-pip", (cwd / ".venv").string()}},
                            test::helper_limit(std::chrono::seconds(60)));
  // If the helper ran and failed, its stderr is shown; if it could not be started, there is only
  // the spawn error.
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message());

  auto got = resolve(direct("python", {"-c", "print(1)"}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->program, (cwd / ".venv/bin/python").string());
  EXPECT_TRUE(validate_python_process_target(got->program, cwd.string()));
  const std::string* pythonpath = find_env(got->env, "PYTHONPATH");
  ASSERT_NE(pythonpath, nullptr);
  EXPECT_TRUE(pythonpath->ends_with("/site-packages")) << *pythonpath;

  // Without pyvenv.cfg the same interpreter path is refused.
  std::filesystem::remove(cwd / ".venv/pyvenv.cfg");
  EXPECT_EQ(validate_python_process_target(got->program, cwd.string()).error(),
            kManagedVenvRequired);
}

}  // namespace process_target_test
}  // namespace tessaron::tools::process
