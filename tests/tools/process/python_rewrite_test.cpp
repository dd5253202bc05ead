#include "tools/process/python_rewrite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tools/process/runtime_env.h"

namespace tessaron::tools::process {
namespace process_python_rewrite_test {

using Words = std::vector<std::string>;
using Kind = PythonCommandIntent::Kind;

std::optional<PythonCommandIntent> run(Words w) { return PythonCommandIntent{Kind::kRun, w}; }
std::optional<PythonCommandIntent> pkg(Words w) { return PythonCommandIntent{Kind::kPackage, w}; }

TEST(DetectPythonCommandIntent, DirectMode) {
  struct Case {
    const char* name;
    std::optional<std::string> program;
    Words args;
    std::optional<PythonCommandIntent> want;
  };
  const Case cases[] = {
      {"no_program", std::nullopt, {"python", "x.py"}, std::nullopt},
      {"python_alone", "python", {}, run({})},
      {"python_script", "python", {"x.py", "a"}, run({"x.py", "a"})},
      {"python3_m_pip", "python3", {"-m", "pip", "install", "x"}, pkg({"pip", "install", "x"})},
      {"py_pip", "py", {"pip", "list"}, pkg({"pip", "list"})},
      {"python_m_venv", "python", {"-m", "venv", "x"}, run({"-m", "venv", "x"})},
      {"python_c_split",
       "python",
       {"-c", "import", "os;", "print(2)"},
       run({"-c", "import os; print(2)"})},
      {"python_c_quoted", "python", {"-c", "'print(1)'"}, run({"-c", "print(1)"})},
      {"pip3", "pip3", {"install", "x"}, pkg({"pip", "install", "x"})},
      {"pip", "pip", {}, pkg({"pip"})},
      {"path_is_not_recognised", "/usr/bin/python3", {"x.py"}, std::nullopt},
      {"case_is_exact", "Python3", {"x.py"}, std::nullopt},
      {"uv_pip", "uv", {"pip", "sync"}, pkg({"pip", "sync"})},
      {"uv_c", "uv", {"-c", "print(1)"}, run({"-c", "print(1)"})},
      {"uv_run_project_python_c",
       "uv",
       {"run", "--project", "p", "python", "-c", "print(1)"},
       run({"-c", "print(1)"})},
      {"uv_run_with_script",
       "uv",
       {"run", "--with", "requests", "script.py", "a"},
       run({"script.py", "a"})},
      {"uv_run_ruff", "uv", {"run", "ruff"}, std::nullopt},
      {"uv_python", "uv", {"python", "x.py"}, run({"x.py"})},
      {"uv_alone", "uv", {}, std::nullopt},
      {"uv_sync", "uv", {"sync"}, std::nullopt},
      {"git", "git", {"status"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_python_command_intent(false, c.program, c.args), c.want) << c.name;
  }
}

TEST(DetectPythonCommandIntent, TerminalMode) {
  struct Case {
    const char* name;
    Words args;
    std::optional<PythonCommandIntent> want;
  };
  const Case cases[] = {
      {"no_argument", {}, std::nullopt},
      {"python_c", {"  python3 -c 'print(1)'  "}, run({"-c", "print(1)"})},
      {"python_c_unquoted", {"python3 -c print(1)"}, std::nullopt},
      {"pytest_counts_as_py", {"pytest -q"}, run({"test", "-q"})},
      {"pytest_with_pipe", {"pytest -q | tee log"}, std::nullopt},
      {"python_alone", {"python"}, run({})},
      {"python_version", {"python3 --version"}, run({"--version"})},
      {"python_m_pip", {"python -m pip install x"}, pkg({"pip", "install", "x"})},
      {"python_pip", {"python pip list"}, pkg({"pip", "list"})},
      {"python_script_redirect", {"python x.py > out"}, std::nullopt},
      {"pip_alone", {"pip"}, pkg({"pip"})},
      {"pip_install", {"pip install  x"}, pkg({"pip", "install", "x"})},
      {"pip_with_redirect", {"pip install x > log"}, std::nullopt},
      {"uv_pip", {"uv pip install requests"}, pkg({"pip", "install", "requests"})},
      {"uv_run_inline_semicolon",
       {"uv run python -c \"import os; print(1)\""},
       run({"-c", "import os; print(1)"})},
      {"uv_run_single_quote", {"uv run 'x.py'"}, std::nullopt},
      {"uv_run_meta_before_code", {"uv run $X python -c \"print(1)\""}, std::nullopt},
      {"uv_run_script", {"uv run --with rich x.py a"}, run({"x.py", "a"})},
      {"uv_run_three_quotes", {"uv run python -c \"a\"\""}, std::nullopt},
      {"activate_prefix", {". .venv/bin/activate && pip install x"}, pkg({"pip", "install", "x"})},
      {"activate_prefix_once",
       {"source .venv/bin/activate;source .venv/bin/activate; pip"},
       std::nullopt},
      {"echo", {"echo 'python x'"}, std::nullopt},
      {"ls", {"ls -la"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_python_command_intent(true, std::nullopt, c.args), c.want) << c.name;
  }
}

TEST(ParsePythonCompatWords, SplitsLikeAShellWithoutExpansion) {
  struct Case {
    const char* name;
    std::string text;
    Words want;
  };
  const Case cases[] = {
      {"quotes_group",
       "-m pip install 'rich>=13' 'a b'",
       {"-m", "pip", "install", "rich>=13", "a b"}},
      {"escaped_space", "a\\ b", {"a b"}},
      {"adjacent_quotes", "'it''s'", {"its"}},
      {"escaped_quote_in_double", "\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"backslash_escapes_anything_in_double", "\"a\\nb\"", {"anb"}},
      {"backslash_literal_in_single", "'a\\b'", {"a\\b"}},
      {"trailing_backslash", "a\\", {"a\\"}},
      {"empty_quotes", "'' \"\" x", {"x"}},
      {"other_quote_literal", "\"it's\" 'say \"x\"'", {"it's", "say \"x\""}},
      {"unicode_space_splits", "a\u00A0b\u3000c", {"a", "b", "c"}},
      {"escaped_unicode_space", "a\\\u00A0b", {"a\u00A0b"}},
      {"tabs_and_newlines", "\ta\n\vb\r", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto got = parse_python_compat_words(c.text);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  for (const char* text : {"'a", "\"a", "a \"b 'c", "\"a\\\""}) {
    auto got = parse_python_compat_words(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), kUnmatchedQuotes);
  }
}

TEST(CanonicalizePythonCliArgs, JoinsInlineCode) {
  EXPECT_EQ(canonicalize_python_cli_args({"-c", "'print(1)'"}), (Words{"-c", "print(1)"}));
  EXPECT_EQ(canonicalize_python_cli_args({"-c", "import", "os;", "  print(2)  "}),
            (Words{"-c", "import os;   print(2)"}));
  EXPECT_EQ(canonicalize_python_cli_args({"-c"}), (Words{"-c", ""}));
  EXPECT_EQ(canonicalize_python_cli_args({"x.py", "-c"}), (Words{"x.py", "-c"}));
  EXPECT_EQ(trim_matching_quotes("'a\""), "'a\"");
  EXPECT_EQ(trim_matching_quotes("\"\""), "");
  EXPECT_EQ(trim_matching_quotes("'"), "'");
  EXPECT_EQ(trim_matching_quotes(" 'a' "), " 'a' ");
}

TEST(ParseUvRunManagedTarget, SkipsOptionsAndFindsTheTarget) {
  struct Case {
    const char* name;
    Words words;
    std::optional<Words> want;
  };
  const Case cases[] = {
      {"too_short", {"uv", "run"}, std::nullopt},
      {"not_run", {"uv", "sync", "x.py"}, std::nullopt},
      {"with_value",
       {"uv", "run", "--with", "requests", "script.py", "a"},
       Words{"script.py", "a"}},
      {"flag_alone", {"uv", "run", "--script", "-s", "--with=x", "y.py"}, Words{"y.py"}},
      {"double_dash_ends_options", {"uv", "run", "--", "-x.py"}, Words{"-x.py"}},
      {"python_c", {"uv", "run", "python3", "-c", "\"print(1)\""}, Words{"-c", "print(1)"}},
      {"tool", {"uv", "run", "pytest"}, std::nullopt},
      {"short", {"uv", "run", "ab"}, std::nullopt},
      {"options_only", {"uv", "run", "--with", "x"}, std::nullopt},
      {"empty_word_ends_options", {"uv", "run", "", "x.py"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uv_run_managed_target(c.words), c.want) << c.name;
}

TEST(DirectRewrites, PipLikeAndUvRunPython) {
  struct Case {
    const char* name;
    std::string program;
    Words args;
    ProgramAndArgs pip_like;
    ProgramAndArgs uv_run;
  };
  const Case cases[] = {
      {"pip", "pip", {"install", "x"}, {"uv", {"pip", "install", "x"}}, {"pip", {"install", "x"}}},
      {"pip_path", "/usr/bin/PIP.exe", {}, {"uv", {"pip"}}, {"/usr/bin/PIP.exe", {}}},
      {"pip3_unchanged", "pip3", {"list"}, {"pip3", {"list"}}, {"pip3", {"list"}}},
      {"python_pip", "python", {"pip"}, {"uv", {"pip"}}, {"python", {"pip"}}},
      {"python_m_pip",
       "Python3",
       {"-m", "pip", "list"},
       {"uv", {"pip", "list"}},
       {"Python3", {"-m", "pip", "list"}}},
      {"python_m_venv",
       "python",
       {"-m", "venv", "x"},
       {"python", {"-m", "venv", "x"}},
       {"python", {"-m", "venv", "x"}}},
      {"uv_run_python_c",
       "uv",
       {"run", "python", "-c", "'print(1)'"},
       {"uv", {"run", "python", "-c", "'print(1)'"}},
       {"python", {"-c", "print(1)"}}},
      {"uv_run_flags",
       "UV",
       {"run", "-s", "--", "python3", "x.py"},
       {"UV", {"run", "-s", "--", "python3", "x.py"}},
       {"python", {"x.py"}}},
      {"uv_run_with_value_left_alone",
       "uv",
       {"run", "--with", "x", "python", "y.py"},
       {"uv", {"run", "--with", "x", "python", "y.py"}},
       {"uv", {"run", "--with", "x", "python", "y.py"}}},
      {"uv_run_python_alone", "uv", {"run", "python"}, {"uv", {"run", "python"}}, {"python", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_direct_pip_like_command(c.program, c.args), c.pip_like) << c.name;
    EXPECT_EQ(rewrite_direct_uv_run_python_command(c.program, c.args), c.uv_run) << c.name;
  }
}

TEST(TerminalSimpleCommandInvokesPython, SkipsAssignmentsAndWrappers) {
  struct Case {
    Words words;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{"PYTHONPATH=.", "/usr/bin/Python3", "x.py"}, true},
      {{"A-B=1", "python"}, false},
      {{"=x", "python"}, false},
      {{"sudo", "-u", "root", "python3"}, false},
      {{"sudo", "-E", "python3"}, true},
      {{"nohup", "env", "FOO=1", "pip", "list"}, true},
      {{"C:\\Py\\PYTHON.EXE"}, true},
      {{"env", "-i"}, false},
      {{"uv", "--directory", "d", "run", "x"}, true},
      {{"uv", "sync"}, false},
      {{"uv", "--", "-c"}, true},
      {{"uv", "tool", "x.py"}, false},
      {{"uv", "x.py"}, true},
      {{"uv", "--quiet"}, false},
      {{"pythonista"}, false},
      {{"echo", "python"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_simple_command_invokes_python(c.words), c.want)
        << testing::PrintToString(c.words);
  }
}

TEST(IsUvRunWithSkillProject, NeedsSkillAndProjectFiles) {
  test::TempDir dir;
  test::write_file(dir / "skills/demo/SKILL.md", "x");
  test::write_file(dir / "skills/demo/pyproject.toml", "x");
  test::write_file(dir / "skills/half/SKILL.md", "x");
  std::filesystem::create_directories(dir / "skills/dirs/SKILL.md");
  test::write_file(dir / "skills/dirs/pyproject.toml", "x");
  const std::string cwd = dir.path().string();
  struct Case {
    const char* name;
    std::string program;
    Words args;
    bool want;
  };
  const Case cases[] = {
      {"relative", "uv", {"run", "--project", "skills/demo", "main.py"}, true},
      {"equals_form", "/opt/UV.exe", {"run", "--project=skills/demo"}, true},
      {"absolute", "uv", {"run", "--project", (dir / "skills/demo").string()}, true},
      {"after_double_dash", "uv", {"run", "--", "--project", "skills/demo"}, false},
      {"no_value", "uv", {"run", "--project"}, false},
      {"missing_pyproject", "uv", {"run", "--project", "skills/half"}, false},
      {"skill_md_is_a_directory", "uv", {"run", "--project", "skills/dirs"}, false},
      {"not_run", "uv", {"sync", "--project", "skills/demo"}, false},
      {"not_uv", "uvx", {"run", "--project", "skills/demo"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uv_run_with_skill_project(cwd, c.program, c.args), c.want) << c.name;
  }
}

TEST(ValidatePythonProcessTarget, InterpreterPathsMustBeVenvOnes) {
  test::TempDir dir;
  test::write_file(dir / "work/.venv/pyvenv.cfg", "home = /usr/bin\n");
  test::write_file(dir / "plain/bin/python", "");
  const std::string cwd = (dir / "work").string();
  struct Case {
    const char* name;
    std::string program;
    bool ok;
  };
  const Case cases[] = {
      {"bare_name", "python3", true},
      {"not_python", "/usr/bin/git", true},
      {"system_python", "/usr/bin/python3", false},
      {"venv_python", (dir / "work/.venv/bin/python").string(), true},
      {"relative_venv_python", ".venv/bin/python", true},
      {"mixed_case_exe", " .venv/bin/Python.EXE ", true},
      {"no_pyvenv_cfg", (dir / "plain/bin/python").string(), false},
      {"dot_relative", "./python3", false},
  };
  for (const auto& c : cases) {
    auto r = validate_python_process_target(c.program, cwd);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), kManagedVenvRequired);
    }
  }
  EXPECT_TRUE(is_venv_python_path(".venv/bin/python3", cwd));
  EXPECT_FALSE(is_venv_python_path("py", cwd));
  EXPECT_FALSE(is_venv_python_path("/usr/bin/python3", cwd));
}

TEST(AddVenvSitePackagesToPythonpath, PrependsExistingSitePackages) {
  test::TempDir dir;
  const auto venv = dir / ".venv";
  std::filesystem::create_directories(venv / "lib/python3.12/site-packages");
  std::filesystem::create_directories(venv / "lib/other");
  const std::string site = (venv / "lib/python3.12/site-packages").string();

  FixedRuntimeEnv runtime{{"PYTHONPATH", "/rt"}};
  EnvPairs from_runtime{{"A", "1"}};
  add_venv_site_packages_to_pythonpath(from_runtime, venv, runtime);
  EXPECT_EQ(from_runtime, (EnvPairs{{"A", "1"}, {"PYTHONPATH", site + ":/rt"}}));

  EnvPairs own{{"PYTHONPATH", "/own:/two"}, {"PYTHONPATH", "/later"}};
  add_venv_site_packages_to_pythonpath(own, venv, runtime);
  EXPECT_EQ(own, (EnvPairs{{"PYTHONPATH", site + ":/own:/two"}, {"PYTHONPATH", "/later"}}));

  EnvPairs no_var;
  add_venv_site_packages_to_pythonpath(no_var, venv, FixedRuntimeEnv{});
  EXPECT_EQ(no_var, (EnvPairs{{"PYTHONPATH", site}}));

  for (const auto& nothing : {std::optional<std::filesystem::path>{},
                              std::optional<std::filesystem::path>{dir / "missing"}}) {
    EnvPairs unchanged{{"A", "1"}};
    add_venv_site_packages_to_pythonpath(unchanged, nothing, runtime);
    EXPECT_EQ(unchanged, (EnvPairs{{"A", "1"}}));
  }

  const auto colon = dir / "a:b";
  std::filesystem::create_directories(colon / "lib/p/site-packages");
  EnvPairs with_colon;
  add_venv_site_packages_to_pythonpath(with_colon, colon, runtime);
  EXPECT_TRUE(with_colon.empty());
}

}  // namespace process_python_rewrite_test
}  // namespace tessaron::tools::process
