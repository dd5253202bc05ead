/*
 * Tests the Python execution tool at two levels. The plain tests build it without process
 * services, so argument checks, metadata and error formatting run with no interpreter. The fixture
 * tests hand it a managed runtime, a scratch folder and a workspace, then follow a call through
 * package installation, the Python run and the backup session. They judge it by result text,
 * recorded uv calls and files left in the workspace.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "python_runtime_fixture.h"
#include "support/temp_dir.h"
#include "tool_result_text.h"
#include "tools/backup/backup_manager.h"
#include "tools/python_runtime/python_execute_tool.h"

namespace tessaron::tools::python_runtime {
namespace python_runtime_execute_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_file;

// Puts the NUL inside the text, with an x after it. The explicit length 1 matters: built from the
// bare literal, the string would stop at the NUL and come out empty.
std::string nul_in(std::string text) { return text + std::string("\0", 1) + "x"; }
// The message names only the top-level parameter, so a NUL in an env name and one in an env value
// give the same text.
std::string nul_text(const std::string& name) {
  return "Parameter " + name + " must not contain a NUL byte";
}

TEST(PythonExecuteTool, ArgumentChecksInOrder) {
  // With null services, a call that gets through the checks still ends in an error before anything
  // is launched. Every row therefore expects is_error, and only the text separates accepted from
  // rejected arguments.
  const PythonExecuteTool tool("/tmp", std::nullopt, std::nullopt, nullptr);
  const std::string pkg_array = "Parameter packages must be an array of strings";
  const std::string pkg_items = "Parameter packages must be an array of non-empty strings";
  const std::string args_items = "Parameter args must be an array of non-empty strings";
  const std::string env_text = "Parameter env must be an object with string values";
  const std::string missing = "Missing required parameter: code";
  const std::string passed = "Error: no process services are available";  // checks passed
  struct Case {
    const char* name;
    json arguments;
    std::string text;
  };
  // Rows with two faults pin the order of the checks. In the last one, code is 5, which alone
  // would give the missing-code text, but args holds a NUL, so the answer names args. Likewise
  // packages 1 with args [""] reports packages.
  const std::vector<Case> cases = {
      {"blank code", {{"code", "   "}}, missing},
      {"code a number", {{"code", 5}}, missing},
      {"arguments an array", json::array({"print(1)"}), missing},
      {"arguments null", nullptr, missing},
      {"empty packages run nothing extra", {{"code", "x"}, {"packages", json::array()}}, passed},
      {"packages null", {{"code", "x"}, {"packages", nullptr}}, pkg_array},
      {"blank package", {{"code", "x"}, {"packages", {"demo", " "}}}, pkg_items},
      {"package a number", {{"code", "x"}, {"packages", {1}}}, pkg_items},
      {"args a string",
       {{"code", "x"}, {"args", "a"}},
       "Parameter args must be an array of strings"},
      {"empty arg", {{"code", "x"}, {"args", {""}}}, args_items},
      {"packages before args", {{"code", "x"}, {"packages", 1}, {"args", {""}}}, pkg_array},
      {"env value a number", {{"code", "x"}, {"env", {{"A", 1}}}}, env_text},
      {"env an array", {{"code", "x"}, {"env", json::array()}}, env_text},
      {"empty env value accepted", {{"code", "x"}, {"env", {{"A", ""}}}}, passed},
      {"cwd and timeout never fail", {{"code", "x"}, {"cwd", 7}, {"timeout", "30"}}, passed},
      {"NUL in code", {{"code", nul_in("print(1)")}}, nul_text("code")},
      {"NUL in a package",
       {{"code", "x"}, {"packages", {"demo", nul_in("x")}}},
       nul_text("packages")},
      {"NUL in an arg", {{"code", "x"}, {"args", {nul_in("a")}}}, nul_text("args")},
      {"NUL in cwd", {{"code", "x"}, {"cwd", nul_in("/tmp")}}, nul_text("cwd")},
      {"NUL in an env name", {{"code", "x"}, {"env", {{nul_in("A"), "1"}}}}, nul_text("env")},
      {"NUL in an env value", {{"code", "x"}, {"env", {{"A", nul_in("1")}}}}, nul_text("env")},
      {"NUL before the other checks", {{"code", 5}, {"args", {nul_in("")}}}, nul_text("args")},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the EXPECT checks let the remaining rows run after one
    // fails.
    SCOPED_TRACE(c.name);
    const ToolResult result = tool.execute(c.arguments, {});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), c.text);
  }
}

TEST(PythonExecuteTool, Description) {
  const PythonExecuteTool tool("/tmp", std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(tool.name(), "python_execute");
  EXPECT_EQ(tool.tags(), (std::vector<std::string>{"python", "code", "execute_code", "packages",
                                                   "docx", "xlsx", "windows"}));
  const json schema = tool.parameters();
  EXPECT_EQ(schema["required"], json::array({"code"}));
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
  // the schema is written in.
  for (const auto& [key, value] : schema["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "code", "cwd", "env", "packages", "timeout"}));
  EXPECT_EQ(schema["properties"]["env"]["additionalProperties"], json({{"type", "string"}}));
  EXPECT_EQ(tool.prompt_guidelines()->size(), 6u);
}

// The image block is dropped, the texts "a" and "b" are joined by a newline under the prefix, and
// the outcome is an error although the input was flagged false.
TEST(PythonExecuteTool, PrefixErrorJoinsTextBlocks) {
  ToolResult result{
      {ToolContent::text("a"), ToolContent::image("AAAA", "image/png"), ToolContent::text("b")},
      false};
  EXPECT_EQ(prefix_error("Package installation failed", result),
            ToolResult::error("Package installation failed:\na\nb"));
}

class PythonExecuteRun : public test::ManagedRuntimeTest {
 public:
  void SetUp() override {
    test::ManagedRuntimeTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the rest
    // would go on with a fixture that is not ready.
    if (IsSkipped()) return;
    scratch = make_scratch("s1");
    // Resolving symlinks here lets later tests compare paths with what os.getcwd() prints.
    // canonical needs an existing path, so it is applied to the temp folder before ws is appended.
    workspace = fs::canonical(dir.path()) / "ws";
    fs::create_directories(workspace);
    auto services = std::make_shared<process::ProcessServices>();
    services->python = shared_runtime();
    services->runtimes = runtimes;
    services_ = services;
  }
  // Builds a fresh tool on each call; all of them share the services set up above.
  PythonExecuteTool tool() const {
    return PythonExecuteTool(workspace.native(), workspace.native(), scratch.native(), services_);
  }

  fs::path scratch, workspace;

 private:
  std::shared_ptr<const process::ProcessServices> services_;
};

TEST_F(PythonExecuteRun, InstallsPackagesThenRunsTheCodeWithItsArguments) {
  const ToolResult result =
      tool().execute({{"code", "import sys, demo; print(sys.argv[1:], demo.NAME)"},
                      {"packages", {"demo"}},
                      {"args", {"a b", "c"}}},
                     {});
  ASSERT_FALSE(result.is_error) << text_of(result);
  EXPECT_NE(text_of(result).find("['a b', 'c'] demo"), std::string::npos) << text_of(result);
  const auto calls = uv_calls();
  // Stops the test here if the count differs, since the next lines index calls[2].
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["argv"],
            json({"pip", "install", "--python", (scratch / ".venv").native(), "demo"}));
  // The install targets the .venv in the scratch folder but runs from the workspace.
  EXPECT_EQ(calls[2]["cwd"], workspace.native());
}

// A relative cwd is the call's folder joined with it, not the runtime's
// own folder.
TEST_F(PythonExecuteRun, ARelativeCwdIsTheCallsFolderJoinedWithIt) {
  fs::create_directories(workspace / "sub");
  // If both folders were the same, resolving "sub" against the test process's folder would give
  // the same path and prove nothing.
  ASSERT_NE(fs::current_path(), workspace);
  const ToolResult result =
      tool().execute({{"code", "import os; print(os.getcwd())"}, {"cwd", "sub"}}, {});
  ASSERT_FALSE(result.is_error) << text_of(result);
  EXPECT_EQ(text_of(result), (workspace / "sub").native() + "\n");
}

TEST_F(PythonExecuteRun, FailedInstallationRunsNoPython) {
  fail_uv("pip", "no such package: nope");
  const ToolResult result =
      tool().execute({{"code", "open('ran.txt', 'w').write('x')"}, {"packages", {"nope"}}}, {});
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(text_of(result).starts_with("Package installation failed:\n")) << text_of(result);
  EXPECT_NE(text_of(result).find("no such package: nope"), std::string::npos);
  EXPECT_FALSE(fs::exists(workspace / "ran.txt"));
}

TEST_F(PythonExecuteRun, TimeoutAppliesToThePythonRun) {
  const auto begin = std::chrono::steady_clock::now();
  const ToolResult result =
      tool().execute({{"code", "import time; time.sleep(30)"}, {"timeout", 0.5}}, {});
  EXPECT_TRUE(result.is_error);
  // The bound sits below the 30 second sleep, so a run that ignored the timeout fails, while 25
  // seconds leaves ample room for slow startup.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(25));
}

TEST_F(PythonExecuteRun, CheckpointSessionRecordsChangesAlsoAfterAFailedInstallation) {
  auto manager = backup::BackupManager::create_session(workspace);
  ASSERT_TRUE(manager) << manager.error().text;
  // The turn is opened before any run, and its id "1" is the one saved_paths is asked for at the
  // end.
  ASSERT_TRUE((*manager)->begin_turn("1"));
  const PythonExecuteTool with_session = tool().with_backup(*manager);

  ToolResult ran = with_session.execute({{"code", "open('out.txt', 'w').write('x')"}}, {});
  ASSERT_FALSE(ran.is_error) << text_of(ran);
  // Set only after the first run, so that run succeeds and the second fails during installation.
  fail_uv("pip", "broken");
  ToolResult failed = with_session.execute({{"code", "print(1)"}, {"packages", {"demo"}}}, {});
  ASSERT_TRUE(failed.is_error);
  // Neither snippet writes this file, so it stems from the failed install. Without it, the last
  // check would have no change to look for.
  ASSERT_TRUE(fs::exists(workspace / "uv-partial.txt")) << text_of(failed);

  const auto saved = (*manager)->saved_paths("1");
  EXPECT_TRUE(saved.contains(backup::PathKey(workspace / "out.txt")));
  EXPECT_TRUE(saved.contains(backup::PathKey(workspace / "uv-partial.txt")));
}

}  // namespace python_runtime_execute_tool_test
}  // namespace tessaron::tools::python_runtime
