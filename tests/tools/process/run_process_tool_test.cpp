/*
 * Drives the run_process tool through its public execute call and checks what comes back, what the
 * child received and what was logged. Each test builds JSON arguments, runs them on a freshly
 * built tool over the fixture's services, and compares the ToolResult. A recording log sink,
 * shared by the whole test, serves as the second witness: it shows which time-out a spawn was
 * given, that a refused call logged nothing, or that a snapshot was skipped. Since the sink keeps
 * lines from earlier runs, a test that reads it for one particular run clears it first.
 */
#include "tools/process/run_process_tool.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/run_checkpoint.h"
#include "tools/process/process_log.h"
#include "tools/process/run_fixture.h"
#include "tools/process/target.h"

namespace tessaron::tools::process {
namespace process_run_process_tool_test {

using nlohmann::json;
using test::text_of;

class RunProcessToolTest : public ::testing::Test, protected test::RunFixture {
 protected:
  // Builds a new tool on every call, each with its own ProcessServices object made from the
  // fixture's. With no workspace given the tool has none, which the checkpoint test relies on for
  // its case without a snapshot.
  RunProcessTool tool(std::optional<std::string> workspace = std::nullopt) {
    return RunProcessTool(cwd(), std::move(workspace), std::nullopt,
                          std::make_shared<ProcessServices>(services()));
  }

  // Passes an empty context: no session, no cancellation token and no update callback. Tests that
  // need one of these call execute themselves.
  ToolResult call(const json& arguments) { return tool().execute(arguments, {}); }

  // The timeout_secs of the latest spawn.
  std::string spawned_timeout() const {
    // The placeholder stays when no spawn was logged, so a call that started nothing fails the
    // comparison with a readable value. With several spawns in the sink the last one wins.
    std::string out = "<none>";
    for (const auto& line : sink_->lines_of(kRunProcessLogTarget)) {
      // Matches the whole log message, so rewording it in the tool makes every lookup here return
      // the placeholder.
      if (line.message != "run_process command spawn start") continue;
      for (const auto& f : line.fields) {
        if (f.name == "timeout_secs") out = f.value;
      }
    }
    return out;
  }

  // Must stay declared before scoped_: members are built in declaration order, and scoped_ is
  // initialized from this pointer.
  std::shared_ptr<base::log::RecordingSink> sink_ = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped_{sink_};
};

// A session that answers every question: for the tests that follow a call's
// session to where it is asked.
class StandingSession final : public SessionStanding {
 public:
  // Runs make and reports success whatever make returns, so this session never turns a call down.
  base::Result<void, std::string> make_folder(const std::filesystem::path&,
                                              const std::function<int()>& make) const override {
    make();
    return {};
  }
};

// The session a call acts for reaches the Python runtime that prepares its
// environment; a call of no session hands none.
TEST_F(RunProcessToolTest, TheCallsSessionReachesThePythonRuntime) {
  python().set_context("/managed/.venv/bin/python", "/managed/.venv", {});
  const json python_run = {{"mode", "direct"}, {"program", "python"}, {"args", {"x.py"}}};
  ToolContext context;
  context.session = std::make_shared<StandingSession>();
  (void)tool().execute(python_run, context);
  // The count goes from 1 to 2 over the two calls, which shows that the null session below was
  // handed over by the second call and that the runtime was asked both times.
  EXPECT_EQ(python().context_calls, 1);
  EXPECT_EQ(python().last_session, context.session.get());
  (void)call(python_run);
  EXPECT_EQ(python().context_calls, 2);
  EXPECT_EQ(python().last_session, nullptr);
}

TEST_F(RunProcessToolTest, Description) {
  const RunProcessTool t = tool();
  EXPECT_EQ(t.name(), "run_process");
  EXPECT_FALSE(t.deferred());
  // Vector equality compares order as well as content, so reordering the tags fails here too.
  EXPECT_EQ(t.tags(), (std::vector<std::string>{"process", "command", "argv", "python", "uv", "git",
                                                "windows"}));
  // Stops the test when there are no guidelines, because the next lines dereference the optional.
  ASSERT_TRUE(t.prompt_guidelines());
  // The count and the position below are pinned together: a guideline inserted among the first
  // eight moves the one checked at index 7 and raises the count.
  EXPECT_EQ(t.prompt_guidelines()->size(), 14u);
  EXPECT_EQ(t.prompt_guidelines()->at(7),
            "Keep args literal. Pass argv items without shell quoting and do not repeat program "
            "as args[0].");
  const json schema = t.parameters();
  // Only mode is required by the schema, since whether program or command is needed depends on the
  // mode. The tool checks that itself when it executes.
  EXPECT_EQ(schema["required"], json::array({"mode"}));
  EXPECT_EQ(schema["properties"]["mode"]["enum"], json::array({"direct", "terminal"}));
  EXPECT_EQ(schema["properties"]["env"]["additionalProperties"], json({{"type", "string"}}));
  EXPECT_EQ(schema["properties"]["args"]["items"], json({{"type", "string"}}));
  // A default nlohmann::json object iterates its keys in sorted order, so the expected list is
  // alphabetical and says nothing of the order in which the schema declares them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "command", "cwd", "env", "mode", "program",
                                            "timeout"}));
}

// Rows with two faults fix the order of the checks. A bad mode with null args reports the mode,
// and bad args with a bad env report the args. In terminal mode the mere presence of args is
// refused, even as an empty array or null. Arguments that are not an object, or a mode that is not
// a string, count as a missing mode.
TEST_F(RunProcessToolTest, ArgumentChecksInOrder) {
  const std::string args_text = "Parameter args must be an array of strings";
  const std::string env_text = "Parameter env must be an object with string values";
  struct Case {
    json arguments;
    std::string want;
  };
  // In these braces a list made up only of pairs that start with a string becomes a JSON object,
  // and other lists become arrays. So {"a", 1} is the array ["a", 1], while {{"A", 1}} is the
  // object {"A": 1}.
  const Case cases[] = {
      {json::object(), "Missing required parameter: mode"},
      {json::array({"direct"}), "Missing required parameter: mode"},
      {"direct", "Missing required parameter: mode"},
      {{{"mode", 1}}, "Missing required parameter: mode"},
      {{{"mode", "Direct"}}, "Parameter mode must be one of: direct, terminal. Got: Direct"},
      {{{"mode", " direct"}, {"args", nullptr}},
       "Parameter mode must be one of: direct, terminal. Got:  direct"},
      {{{"mode", "direct"}, {"args", nullptr}}, args_text},
      {{{"mode", "direct"}, {"args", {"a", 1}}}, args_text},
      {{{"mode", "direct"}, {"args", "a"}, {"env", 1}}, args_text},
      {{{"mode", "terminal"}, {"command", "ls"}, {"args", json::array()}},
       std::string(kTerminalRequiresCommand)},
      {{{"mode", "terminal"}, {"command", "ls"}, {"args", nullptr}},
       std::string(kTerminalRequiresCommand)},
      {{{"mode", "terminal"}, {"command", 3}}, std::string(kTerminalRequiresCommand)},
      {{{"mode", "terminal"}}, std::string(kTerminalRequiresCommand)},
      {{{"mode", "terminal"}, {"command", "   "}}, std::string(kTerminalRequiresNonEmpty)},
      {{{"mode", "terminal"}, {"command", "ls"}, {"env", {{"A", 1}}}}, env_text},
      {{{"mode", "direct"}, {"program", "true"}, {"env", json::array()}}, env_text},
      {{{"mode", "direct"}}, std::string(kDirectProgramRequired)},
  };
  for (const auto& c : cases) {
    const ToolResult result = call(c.arguments);
    // Compares the whole result, so the error flag and the exact text must both match.
    EXPECT_EQ(result, ToolResult::error(c.want)) << c.arguments.dump();
  }
  // The sink is not cleared between rows, so this one check covers them all.
  EXPECT_TRUE(sink_->lines_of(kRunProcessLogTarget).empty()) << "nothing ran";
}

TEST_F(RunProcessToolTest, NulBytesAreRefusedBeforeAnythingRuns) {
  // Each call would create the marker if its text were cut at the NUL byte.
  const std::string marker = (dir() / "ran").string();
  // The length is given explicitly because the constructor from a plain C string would stop at the
  // NUL and yield an empty string.
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    json arguments;
    std::string want;
  };
  // The terminal row closes its quote before the NUL, so the cut text would still be a valid touch
  // command. The last row also has an invalid mode, yet the NUL message is expected, which places
  // this check ahead of the mode check.
  const Case cases[] = {
      {"program",
       {{"mode", "direct"}, {"program", "touch" + nul}, {"args", {marker}}},
       "Parameter program must not contain a NUL byte"},
      {"argument",
       {{"mode", "direct"}, {"program", "touch"}, {"args", {marker + nul + "/x"}}},
       "Parameter args must not contain a NUL byte"},
      {"terminal command",
       {{"mode", "terminal"}, {"command", "touch '" + marker + "'" + nul + "; exit 1"}},
       "Parameter command must not contain a NUL byte"},
      {"working directory",
       {{"mode", "direct"}, {"program", "touch"}, {"args", {"ran"}}, {"cwd", cwd() + nul + "/x"}},
       "Parameter cwd must not contain a NUL byte"},
      {"environment name",
       {{"mode", "direct"}, {"program", "touch"}, {"args", {marker}}, {"env", {{"A" + nul, "1"}}}},
       "Parameter env must not contain a NUL byte"},
      {"environment value",
       {{"mode", "direct"}, {"program", "touch"}, {"args", {marker}}, {"env", {{"A", nul}}}},
       "Parameter env must not contain a NUL byte"},
      {"before the other checks",
       {{"mode", "Direct"}, {"program", "touch" + nul}},
       "Parameter program must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.arguments), ToolResult::error(c.want));
  }
  // The error text alone would not prove that no child ran; the absent marker does, for all rows
  // at once.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(sink_->lines_of(kRunProcessLogTarget).empty()) << "nothing ran";
}

TEST_F(RunProcessToolTest, ArgumentsReachTheChild) {
  tessaron::test::write_file(dir() / "sub" / "x", "");
  struct Case {
    std::string name;
    json arguments;
    std::string want;
  };
  // With sh -c the first item after the script becomes $0, so "zero" is not printed. The remaining
  // items "a b" and "" each go through the format once, giving "[a b][]". In the terminal row $0
  // is the shell's own path, put in upper case by the pipe, so the output also shows that a shell
  // interpreted the line.
  const Case cases[] = {
      {"argv items kept whole",
       {{"mode", "direct"},
        {"program", "sh"},
        {"args", {"-c", "printf '[%s]' \"$@\"", "zero", "a b", ""}}},
       "[a b][]"},
      {"env pairs",
       {{"mode", "direct"},
        {"program", "sh"},
        {"args", {"-c", "echo \"$H14X_A$H14X_B\""}},
        {"env", {{"H14X_B", "2"}, {"H14X_A", "1"}}}},
       "12\n"},
      {"cwd of the call",
       {{"mode", "direct"}, {"program", "ls"}, {"cwd", (dir() / "sub").string()}},
       "x\n"},
      {"terminal command keeps its spaces",
       {{"mode", "terminal"}, {"command", "  echo \"$0\" | tr a-z A-Z  "}},
       "/BIN/SH\n"},
      {"program ignored in terminal mode",
       {{"mode", "terminal"}, {"program", "nope"}, {"command", "echo t"}},
       "t\n"},
  };
  for (const auto& c : cases) {
    const ToolResult result = call(c.arguments);
    EXPECT_EQ(text_of(result), c.want) << c.name;
    EXPECT_FALSE(result.is_error) << c.name;
  }
}

TEST_F(RunProcessToolTest, TimeOutDefaultsAndClamp) {
  struct Case {
    std::string mode;
    // std::nullopt leaves the timeout key out of the call, while a nullptr row becomes a JSON null
    // that is really sent.
    std::optional<json> timeout;
    std::string want;
  };
  // Zero, negative, null and string values fall back to the default of the mode, 120 for direct
  // and 15 for terminal. Fractions are kept. The huge value is clamped to 2^64, which is
  // 18446744073709551616.
  const Case cases[] = {
      {"direct", std::nullopt, "120"},
      {"terminal", std::nullopt, "15"},
      {"direct", 0, "120"},
      {"direct", -3, "120"},
      {"terminal", "30", "15"},
      {"terminal", nullptr, "15"},
      {"direct", 2.5, "2.5"},
      {"direct", 7, "7"},
      {"direct", 1e300, "18446744073709551616"},
  };
  for (const auto& c : cases) {
    json arguments = {{"mode", c.mode}};
    // The word "true" works in both modes, as a program and as a shell command, and it ends at
    // once without output.
    arguments[c.mode == "direct" ? "program" : "command"] = "true";
    if (c.timeout) arguments["timeout"] = *c.timeout;
    // Without this a row that spawned nothing would read the time-out of the row before it.
    sink_->clear();
    EXPECT_EQ(text_of(call(arguments)), "(no output)") << arguments.dump();
    EXPECT_EQ(spawned_timeout(), c.want) << arguments.dump();
  }
}

TEST_F(RunProcessToolTest, RunIsRecordedInTheCheckpointTurn) {
  const auto workspace = dir() / "ws";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(dir() / "session");
  // Fixes the workspace root anew for each manager, so a manager is tied to the directory that
  // stands at the path when it is made. The last part of this test depends on that.
  auto session = [&](const std::filesystem::path& session_dir) {
    auto root = backup::WorkspaceRoot::fix(workspace, {});
    EXPECT_TRUE(root) << root.error().text;
    return std::make_shared<backup::BackupManager>(
        std::move(*root), std::vector<std::filesystem::path>{}, session_dir);
  };
  auto manager = session(dir() / "session");
  // The turn must be open before the run, because a run is recorded in the current turn. The idle
  // manager further down shows what happens without one.
  ASSERT_TRUE(manager->begin_turn("t1"));
  const json arguments = {{"mode", "direct"},
                          {"program", "sh"},
                          {"args", {"-c", "echo x > new.py"}},
                          {"cwd", workspace.string()}};

  const RunProcessTool with = tool(workspace.string()).with_backup(manager);
  EXPECT_FALSE(with.execute(arguments, {}).is_error);
  const auto manifest = backup::read_manifest(manager->turn_dir("t1"));
  ASSERT_TRUE(manifest) << manifest.error().text;
  // Guards the indexing below, and also shows that the one file the command created is the only
  // change recorded.
  ASSERT_EQ(manifest->changes.size(), 1u);
  EXPECT_EQ(manifest->changes[0].op, backup::ChangeOp::kCreate);
  EXPECT_TRUE(manifest->changes[0].path.ends_with("/ws/new.py")) << manifest->changes[0].path;

  // A session without a workspace snapshots nothing.
  std::filesystem::create_directories(dir() / "session2");
  auto other = session(dir() / "session2");
  ASSERT_TRUE(other->begin_turn("t1"));
  const RunProcessTool without = tool().with_backup(other);
  const json second = {{"mode", "direct"},
                       {"program", "sh"},
                       {"args", {"-c", "echo y > other.py"}},
                       {"cwd", workspace.string()}};
  EXPECT_FALSE(without.execute(second, {}).is_error);
  // Beginning a turn does not list it by itself: the list stays empty although the command did
  // write a file into the workspace folder.
  EXPECT_TRUE(other->list_turns()->empty());

  // No current turn: no snapshot, the run still happens.
  auto idle = session(dir() / "session2");
  // The skip message looked for below must come from the idle run alone.
  sink_->clear();
  EXPECT_EQ(text_of(tool(workspace.string())
                        .with_backup(idle)
                        .execute({{"mode", "direct"}, {"program", "echo"}, {"args", {"ran"}}}, {})),
            "ran\n");
  bool skipped = false;
  for (const auto& line : sink_->lines_of(kRunProcessLogTarget)) {
    skipped |= line.message == "run_process backup: snapshot_workspace returned None, skipping";
  }
  EXPECT_TRUE(skipped);

  // A run its turn could not record says so in its result, after its own
  // output: here the workspace was made again at its path.
  ASSERT_TRUE(manager->begin_turn("t2"));
  // The path stays the same but the directory behind it is a new one, so it no longer matches the
  // root the manager fixed at the start.
  std::filesystem::remove_all(workspace);
  std::filesystem::create_directories(workspace);
  const ToolResult unrecorded = with.execute(
      {{"mode", "direct"}, {"program", "echo"}, {"args", {"ran"}}, {"cwd", workspace.string()}},
      {});
  // The command itself succeeded, so the failed recording is not an error of the call. It appears
  // as a second text item after the output and marks only t2 as incomplete, not t1.
  EXPECT_FALSE(unrecorded.is_error);
  EXPECT_EQ(unrecorded.content,
            (std::vector<ToolContent>{
                ToolContent::text("ran\n"),
                ToolContent::text(backup::unrecorded_run_note(
                    "t2", workspace.string() +
                              " is no longer the directory its checkpoints were recorded in"))}));
  EXPECT_EQ(manager->incomplete_turns(), std::vector<std::string>{"t2"});
}

TEST_F(RunProcessToolTest, ContextTokenAndProgress) {
  std::stop_source stop;
  // The stop is requested before the call starts, so the test does not sit through the 30 second
  // sleep.
  stop.request_stop();
  ToolContext context;
  context.cancel = stop.get_token();
  int views = 0;
  context.on_update = [&](ToolResult) { ++views; };
  const ToolResult result =
      tool().execute({{"mode", "direct"}, {"program", "sleep"}, {"args", {"30"}}}, context);
  EXPECT_EQ(result, ToolResult::error("Command cancelled"));
  // Even a call cancelled from the outset delivers exactly one progress update.
  EXPECT_EQ(views, 1);
}

}  // namespace process_run_process_tool_test
}  // namespace tessaron::tools::process
