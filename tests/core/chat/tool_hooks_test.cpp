#include "core/chat/tool_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "base/text.h"
#include "core/chat/guarded_tool.h"
#include "core/runtime_profile.h"
#include "support/deep_tree.h"
#include "support/temp_dir.h"
#include "tools/files/glob_tool.h"
#include "tools/files/grep_tool.h"
#include "tools/files/ls_tool.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"
#include "tools/process/fake_python_context.h"
#include "tools/process/process_services.h"
#include "tools/process/run_process_tool.h"
#include "tools/tool_places.h"
#include "tools/tool_result_text.h"

namespace tessaron::core::chat {
namespace chat_tool_hooks_test {

using nlohmann::json;

// Records what it was called with and hands back what it was told.
class RecordingTool final : public tools::Tool {
 public:
  explicit RecordingTool(std::string name = "write") : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "d"; }
  json parameters() const override { return {{"type", "object"}}; }
  bool deferred() const override { return true; }
  std::vector<std::string> tags() const override { return {"t1", "t2"}; }
  std::optional<std::string> prompt_snippet() const override { return "snip"; }
  std::optional<std::vector<std::string>> prompt_guidelines() const override {
    return std::vector<std::string>{};
  }
  // Declared as the built-in tool of its name declares them.
  const tools::ToolPlaces& places() const override { return tools::places_of(name_); }
  tools::ToolResult unreachable(const json& arguments, const std::string& reason) const override {
    const auto builtin = tools::builtin_named(name_);
    return builtin ? builtin->unreachable(arguments, reason) : Tool::unreachable(arguments, reason);
  }
  tools::ToolResult execute(const json& arguments,
                            const tools::ToolContext& context) const override {
    calls++;
    last_args = arguments;
    saw_token = context.cancel.has_value() && context.cancel->stop_possible();
    handed = context.file_target ? context.file_target->path() : "";
    context.report(tools::ToolResult::text("progress"));
    return tools::ToolResult::error("inner");
  }
  std::string name_;
  mutable std::atomic<int> calls{0};
  mutable json last_args;
  mutable bool saw_token = false;
  // The place of the file target it was handed ("" without one).
  mutable std::string handed;
};

ToolExecutionGuard guard(RuntimeProfile profile, const std::filesystem::path& ws) {
  return ToolExecutionGuard{ws, ws, profile};
}

TEST(ProfileGuardedTool, PassesSlotsThroughAndCallsInnerUnchanged) {
  tessaron::test::TempDir ws("guard");
  auto inner = std::make_shared<RecordingTool>();
  ProfileGuardedTool tool(guard(RuntimeProfile{0}, ws.path()), inner);
  EXPECT_EQ(tools::tool_to_schema(tool), tools::tool_to_schema(*inner));

  std::stop_source stop;
  std::vector<tools::ToolResult> updates;
  tools::ToolContext context{stop.get_token(),
                             [&updates](tools::ToolResult r) { updates.push_back(std::move(r)); }};
  const json args{{"file_path", "/anywhere"}};
  EXPECT_EQ(tool.execute(args, context), tools::ToolResult::error("inner"));
  EXPECT_EQ(inner->last_args, args);
  EXPECT_TRUE(inner->saw_token);
  EXPECT_EQ(updates, std::vector<tools::ToolResult>{tools::ToolResult::text("progress")});
}

TEST(ProfileGuardedTool, RefusalNeverReachesTheInnerTool) {
  tessaron::test::TempDir ws("guard");
  auto inner = std::make_shared<RecordingTool>();
  ProfileGuardedTool tool(guard(RuntimeProfile{1}, ws.path()), inner);
  EXPECT_EQ(tool.execute(json::object(), {}), tools::ToolResult::error("missing params.file_path"));
  EXPECT_EQ(inner->calls.load(), 0);
  EXPECT_EQ(tool.execute({{"file_path", "in.txt"}}, {}), tools::ToolResult::error("inner"));
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST(ProfileGuardedTool, NulBytesAreRefusedBeforeTheGuard) {
  tessaron::test::TempDir ws("guard");
  auto inner = std::make_shared<RecordingTool>("run_process");
  ProfileGuardedTool tool(guard(RuntimeProfile{1}, ws.path()), inner);
  const std::string nul("\0", 1);
  // The guard alone would refuse this directory as outside the workspace.
  EXPECT_EQ(
      tool.execute(
          {{"mode", "direct"}, {"program", "true"}, {"cwd", ws.path().string() + nul + "/.."}}, {}),
      tools::ToolResult::error("Parameter cwd must not contain a NUL byte"));
  // And would let this shell through.
  EXPECT_EQ(tool.execute({{"mode", "direct"}, {"program", "bash" + nul}}, {}),
            tools::ToolResult::error("Parameter program must not contain a NUL byte"));
  EXPECT_EQ(inner->calls.load(), 0);
}

// A NUL byte cuts a path short in the system calls: refused in the tool's
// own form before the guard resolves it, under every profile.
TEST(ProfileGuardedTool, PathWithANulByteIsRefusedBeforeTheGuard) {
  tessaron::test::TempDir ws("guard");
  const std::string escape = std::string("in.txt") + '\0' + "/../../../etc/passwd";
  for (const RuntimeProfile profile : {RuntimeProfile{0}, RuntimeProfile{1}}) {
    auto inner = std::make_shared<RecordingTool>();
    ProfileGuardedTool tool(guard(profile, ws.path()), inner);
    EXPECT_EQ(tool.execute({{"file_path", escape}}, {}),
              tools::ToolResult::error("Error writing file: file_path contains a NUL byte"));
    EXPECT_EQ(inner->calls.load(), 0);
  }
}

// A chat's write is judged by the cloud guard where its path leads, a link
// deeper than PATH_MAX included, and the tool is handed the place judged;
// a path that cannot be resolved is refused, by the guard first.
TEST(ProfileGuardedTool, AWriteIsJudgedWhereItsPathLeadsAndHandedThatPlace) {
  namespace fs = std::filesystem;
  tessaron::test::TempDir dir("guard");
  const fs::path base = fs::canonical(dir.path());
  const fs::path ws = base / "ws";
  fs::create_directories(base / "outside");
  fs::create_directories(ws);
  fs::create_symlink("loop", ws / "loop");
  const fs::path deep = tessaron::test::make_deep_folders(ws, 17, 250);
  tessaron::test::make_link_in(deep, "esc-out", (base / "outside").string());
  struct Row {
    const char* label;
    RuntimeProfile profile;
    fs::path path;
    std::string refusal;  // "" when the inner tool runs
    fs::path handed;
  };
  // Too deep for the guard to follow the link by its text: named as
  // written, never where the link leads.
  const std::string outside = "path is outside cloud workspace: " +
                              base::to_lower_unicode((deep / "esc-out/new/f.txt").string());
  const Row rows[] = {
      {"outside, cloud", RuntimeProfile{1}, deep / "esc-out/new/f.txt", outside, {}},
      {"within, cloud", RuntimeProfile{1}, deep / "in/f.txt", "", deep / "in/f.txt"},
      {"outside, unrestricted", RuntimeProfile{0}, deep / "esc-out/new/f.txt", "",
       base / "outside/new/f.txt"},
      // The guard refuses a loop as it refuses one for every tool.
      {"a loop",
       RuntimeProfile{1},
       ws / "loop/f.txt",
       "path is outside cloud workspace: " + base::to_lower_unicode((ws / "loop").string()),
       {}},
      {"a loop, unrestricted",
       RuntimeProfile{0},
       ws / "loop/f.txt",
       "Error creating directories: Too many levels of symbolic links",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto inner = std::make_shared<RecordingTool>();
    ProfileGuardedTool tool(guard(row.profile, ws), inner);
    const tools::ToolResult result = tool.execute({{"file_path", row.path.string()}}, {});
    if (row.refusal.empty()) {
      EXPECT_EQ(result, tools::ToolResult::error("inner"));
      EXPECT_EQ(inner->handed, row.handed.string());
    } else {
      EXPECT_EQ(result, tools::ToolResult::error(row.refusal));
      EXPECT_EQ(inner->calls.load(), 0);
    }
  }
  EXPECT_TRUE(fs::is_empty(base / "outside"));
  tessaron::test::remove_tree(ws);
}

// The chat's guard speaks before the system: a write or an edit that names
// a place beside the workspace (a file on the way, a loop, a name too long,
// a folder) is refused with the guard's own text, and only a place within
// gets the system's reason. The inner tool never runs.
TEST(ProfileGuardedTool, TheCloudGuardSpeaksBeforeTheSystem) {
  namespace fs = std::filesystem;
  tessaron::test::TempDir dir("guard-first");
  const fs::path base = fs::canonical(dir.path());
  const fs::path ws = base / "ws";
  const fs::path out = base / "out";
  fs::create_directories(ws);
  fs::create_directories(out / "dir");
  tessaron::test::write_file(out / "afile", "a");
  tessaron::test::write_file(ws / "afile", "a");
  fs::create_symlink("loop", out / "loop");
  const std::string long_name(300, 'n');
  const auto outside = [](const fs::path& path) {
    return "path is outside cloud workspace: " + base::to_lower_unicode(path.string());
  };
  struct Row {
    const char* label;
    std::string path;
    std::string write;
    std::string edit;
  };
  const Row rows[] = {
      // The first place outside is named, nothing past it.
      {"a file on the way", "../out/afile/x.txt", outside(base), outside(base)},
      {"a loop", "../out/loop/x.txt", outside(base), outside(base)},
      {"a name too long", "../out/" + long_name + "/x.txt", outside(base), outside(base)},
      {"a folder", "../out/dir/x.txt", outside(base), outside(base)},
      {"within", "afile/x.txt", "Error creating directories: Not a directory",
       "Error editing file: Not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const char* name : {"write", "edit"}) {
      SCOPED_TRACE(name);
      auto inner = std::make_shared<RecordingTool>(name);
      ProfileGuardedTool tool(guard(RuntimeProfile{1}, ws), inner);
      const tools::ToolResult result = tool.execute({{"file_path", row.path}}, {});
      EXPECT_EQ(result,
                tools::ToolResult::error(std::string_view(name) == "write" ? row.write : row.edit));
      EXPECT_EQ(inner->calls.load(), 0);
    }
  }
  EXPECT_TRUE(fs::is_empty(out / "dir"));
}

// Flips `l` out of the workspace once the guard has judged the call, then
// runs `inner` with `arguments` (the call's own when null).
class FlipThenRun final : public tools::Tool {
 public:
  FlipThenRun(std::shared_ptr<tools::Tool> inner, std::filesystem::path link,
              std::filesystem::path to, std::optional<json> arguments = std::nullopt)
      : inner_(std::move(inner)),
        link_(std::move(link)),
        to_(std::move(to)),
        arguments_(std::move(arguments)) {}
  std::string name() const override { return inner_->name(); }
  std::string description() const override { return "d"; }
  json parameters() const override { return {{"type", "object"}}; }
  const tools::ToolPlaces& places() const override { return inner_->places(); }
  tools::ToolResult execute(const json& arguments,
                            const tools::ToolContext& context) const override {
    std::filesystem::remove(link_);
    std::filesystem::create_directory_symlink(to_, link_);
    return inner_->execute(arguments_.value_or(arguments), context);
  }

 private:
  std::shared_ptr<tools::Tool> inner_;
  std::filesystem::path link_;
  std::filesystem::path to_;
  std::optional<json> arguments_;
};

// With the chat's cwd relative to the process's folder, a write, an edit, a
// read and an ls act on the place the guard resolved (and, under the cloud
// profile, judged) even when the link on the way is flipped out before the
// tool runs; a tool handed arguments for another path than the one judged
// refuses and writes, reads or lists nothing.
TEST(ProfileGuardedTool, TheToolActsOnlyOnThePlaceJudged) {
  namespace fs = std::filesystem;
  tessaron::test::TempDir dir("guard-judged");
  const fs::path base = fs::canonical(dir.path());
  const fs::path ws = base / "ws";
  fs::create_directories(ws / "inside");
  fs::create_directories(base / "outside");
  const fs::path cwd = fs::relative(ws, fs::current_path());
  ASSERT_TRUE(cwd.is_relative());
  struct Row {
    const char* name;
    json arguments;
    std::optional<json> handed;  // what the tool is run with instead
    std::string said;
    std::string inside;  // inside/e.txt afterwards
  };
  const Row rows[] = {
      {"write",
       {{"file_path", "l/e.txt"}, {"content", "new"}},
       std::nullopt,
       "Successfully wrote 3 characters to " + (cwd / "l/e.txt").string(),
       "new"},
      {"edit",
       {{"file_path", "l/e.txt"}, {"old_string", "old"}, {"new_string", "new"}},
       std::nullopt,
       "Replaced 1 occurrence(s) in " + (cwd / "l/e.txt").string(),
       "inside new"},
      {"write",
       {{"file_path", "l/e.txt"}, {"content", "new"}},
       json{{"file_path", "l/other.txt"}, {"content", "new"}},
       "Error writing file: file_path is not the path that was checked",
       "inside old"},
      {"edit",
       {{"file_path", "l/e.txt"}, {"old_string", "old"}, {"new_string", "new"}},
       json{{"file_path", "./l/e.txt"}, {"old_string", "old"}, {"new_string", "new"}},
       "Error editing file: file_path is not the path that was checked",
       "inside old"},
      {"read", {{"file_path", "l/e.txt"}}, std::nullopt, "     1\tinside old", "inside old"},
      {"ls", {{"path", "l"}}, std::nullopt, "e.txt", "inside old"},
      {"read",
       {{"file_path", "l/e.txt"}},
       json{{"file_path", "l/other.txt"}},
       "Error reading file: file_path is not the path that was checked",
       "inside old"},
      {"ls",
       {{"path", "l"}},
       json{{"path", "./l"}},
       "Cannot read directory: path is not the path that was checked",
       "inside old"},
  };
  for (const RuntimeProfile profile : {RuntimeProfile{0}, RuntimeProfile{1}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (profile.is_cloud() ? ", cloud" : "") +
                   (row.handed ? ", other arguments" : ""));
      tessaron::test::write_file(ws / "inside" / "e.txt", "inside old");
      tessaron::test::write_file(base / "outside" / "e.txt", "outside old");
      fs::remove(ws / "l");
      fs::create_directory_symlink("inside", ws / "l");
      std::shared_ptr<tools::Tool> real;
      const std::string_view name = row.name;
      if (name == "write") {
        real = std::make_shared<tools::files::WriteTool>(cwd);
      } else if (name == "edit") {
        real = std::make_shared<tools::files::EditTool>(cwd);
      } else if (name == "read") {
        real = std::make_shared<tools::files::ReadTool>(cwd);
      } else {
        real = std::make_shared<tools::files::LsTool>(cwd);
      }
      ProfileGuardedTool tool(
          ToolExecutionGuard{cwd, ws, profile},
          std::make_shared<FlipThenRun>(real, ws / "l", base / "outside", row.handed));
      const tools::ToolResult result = tool.execute(row.arguments, {});
      EXPECT_EQ(tools::text_of(result), row.said);
      EXPECT_EQ(tessaron::test::read_file(ws / "inside" / "e.txt"), row.inside);
      EXPECT_EQ(tessaron::test::read_file(base / "outside" / "e.txt"), "outside old");
      EXPECT_FALSE(fs::exists(base / "outside" / "other.txt"));
      EXPECT_FALSE(fs::exists(ws / "inside" / "other.txt"));
    }
  }
}

// `ws/l` flips between a folder inside the workspace and one outside at
// the moment between the cloud guard's judgement and the tool's act (the
// chat's cwd absolute and relative to the process's folder): judged
// inside, each tool acts inside; judged outside, each is refused at the
// link. Nothing outside is ever made, written, read, listed, searched or
// run in.
TEST(ProfileGuardedTool, AFlippedLinkIsActedOnOnlyWhereJudged) {
  namespace fs = std::filesystem;
  tessaron::test::TempDir dir("guard-flipped");
  const fs::path base = fs::canonical(dir.path());
  const fs::path ws = base / "ws";
  const fs::path outside = base / "outside";
  tessaron::test::write_file(outside / "f.txt", "outside-text\n");
  tessaron::test::write_file(outside / "only_there", "");
  const fs::path relative = fs::relative(ws, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  using Make = std::shared_ptr<tools::Tool> (*)(const fs::path&);
  struct Row {
    Make make;
    json params;
    const char* said_inside;  // a part of the answer when acted on inside
  };
  const Row rows[] = {
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         return std::make_shared<tools::files::WriteTool>(cwd);
       },
       {{"file_path", "l/made/f.txt"}, {"content", "x"}},
       "Successfully wrote 1 characters"},
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         return std::make_shared<tools::files::EditTool>(cwd);
       },
       {{"file_path", "l/f.txt"}, {"old_string", "text"}, {"new_string", "text!"}},
       "Replaced 1 occurrence(s)"},
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         return std::make_shared<tools::files::ReadTool>(cwd);
       },
       {{"file_path", "l/f.txt"}},
       "inside-text"},
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         return std::make_shared<tools::files::LsTool>(cwd);
       },
       {{"path", "l"}},
       "f.txt"},
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         return std::make_shared<tools::files::GlobTool>(cwd);
       },
       {{"pattern", "**/*"}, {"path", "l"}},
       "f.txt"},
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         return std::make_shared<tools::files::GlobTool>(cwd);
       },
       {{"pattern", "l/*"}},
       "f.txt"},
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         return std::make_shared<tools::files::GrepTool>(cwd, std::nullopt);
       },
       {{"pattern", "text"}, {"path", "l"}},
       "inside-text"},
      {[](const fs::path& cwd) -> std::shared_ptr<tools::Tool> {
         static const auto services = [] {
           auto made = std::make_shared<tools::process::ProcessServices>();
           made->python = std::make_shared<tessaron::test::FakePythonContext>();
           return made;
         }();
         return std::make_shared<tools::process::RunProcessTool>(cwd.native(), std::nullopt,
                                                                 std::nullopt, services);
       },
       {{"mode", "direct"}, {"program", "ls"}, {"args", json::array()}, {"cwd", "l"}},
       "f.txt"},
  };
  const std::string refused =
      "path is outside cloud workspace: " + base::to_lower_unicode((ws / "l").string());
  for (const Row& row : rows) {
    for (const fs::path& cwd : {ws, relative}) {
      for (const bool judged_inside : {true, false}) {
        const auto inner = row.make(cwd);
        SCOPED_TRACE(inner->name() + " " + row.params.dump() + " in " + cwd.string() +
                     (judged_inside ? ", judged inside" : ", judged outside"));
        std::error_code ec;
        fs::remove_all(ws, ec);
        tessaron::test::write_file(ws / "inside" / "f.txt", "inside-text\n");
        fs::create_directory_symlink(judged_inside ? fs::path("inside") : outside, ws / "l");
        // The flip comes after the judgement, before the act.
        ProfileGuardedTool tool(ToolExecutionGuard{cwd, ws, RuntimeProfile{1}},
                                std::make_shared<FlipThenRun>(
                                    inner, ws / "l", judged_inside ? outside : fs::path("inside")));
        const tools::ToolResult result = tool.execute(row.params, {});
        const std::string said = tools::text_of(result);
        EXPECT_EQ(said.find("outside-text"), std::string::npos) << said;
        EXPECT_EQ(said.find("only_there"), std::string::npos) << said;
        if (judged_inside) {
          EXPECT_FALSE(result.is_error) << said;
          EXPECT_NE(said.find(row.said_inside), std::string::npos) << said;
        } else {
          EXPECT_TRUE(result.is_error);
          EXPECT_EQ(said, refused);
          EXPECT_EQ(tessaron::test::read_file(ws / "inside" / "f.txt"), "inside-text\n");
        }
      }
    }
  }
  EXPECT_EQ(tessaron::test::read_file(outside / "f.txt"), "outside-text\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

TEST(CapabilityBlock, RefusesExactNamesOnly) {
  agent::PreToolHook hook = build_capability_block_hook({"write"}, "interactive-chat");
  agent::PreToolUseResult blocked = hook({"1", "write", {{"a", 1}}});
  EXPECT_EQ(blocked, (agent::PreToolUseResult{
                         true,
                         "Tool \"write\" is disabled by the interactive-chat session capability "
                         "profile.",
                         std::nullopt, agent::ToolBlockSource::PolicyDeny}));
  EXPECT_EQ(hook({"2", "Write", {}}), agent::PreToolUseResult{});
  EXPECT_EQ(hook({"3", "read", {}}), agent::PreToolUseResult{});
  EXPECT_EQ(build_capability_block_hook({}, "p")({"4", "write", {}}), agent::PreToolUseResult{});
}

// A runner fake: records each call and answers with a fixed outcome.
struct FakeRunner {
  struct Call {
    hooks::HookEventName event;
    std::optional<std::string> subject;
    std::optional<std::string> cwd;
    std::string payload;
  };
  hooks::HookExecutionOutcome outcome;
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

  HookRunner runner() const {
    return [calls = calls, outcome = outcome](
               std::span<const hooks::HookDiscoveryEntry>, hooks::HookEventName event,
               const std::optional<std::string>& subject, const std::optional<std::string>& cwd,
               const json& payload, const hooks::HookNotifier& notify, std::stop_token) {
      calls->push_back({event, subject, cwd, base::dump_lossy(payload)});
      notify({hooks::HookRuntimeEvent::Kind::kStarted, {}});
      return outcome;
    };
  }
};

std::shared_ptr<const std::vector<hooks::HookDiscoveryEntry>> one_entry() {
  return std::make_shared<const std::vector<hooks::HookDiscoveryEntry>>(1);
}

ToolHookContext context_with(const FakeRunner& fake, std::filesystem::path cwd,
                             std::shared_ptr<int> notified) {
  return ToolHookContext{
      one_entry(), std::move(cwd), [notified](const hooks::HookRuntimeEvent&) { ++*notified; },
      "s1",        "m1",           fake.runner()};
}

TEST(ToolHookAdapters, PreToolOutcomeTable) {
  struct Row {
    hooks::HookExecutionOutcome outcome;
    agent::PreToolUseResult expected;
  };
  const std::vector<Row> rows = {
      {{}, {}},
      {{false, std::nullopt, json{{"x", 2}}}, {false, std::nullopt, json{{"x", 2}}, std::nullopt}},
      {{true, "no", std::nullopt}, {true, "no", std::nullopt, agent::ToolBlockSource::PolicyDeny}},
      {{true, "blocked by hook", json(nullptr)},
       {true, "blocked by hook", json(nullptr), agent::ToolBlockSource::PolicyDeny}},
  };
  for (const Row& row : rows) {
    FakeRunner fake{row.outcome};
    auto notified = std::make_shared<int>(0);
    agent::PreToolHook hook = build_runtime_pre_tool_hook(context_with(fake, "/w", notified));
    EXPECT_EQ(hook({"id-1", "write", {{"file_path", "a"}}}), row.expected);
    ASSERT_EQ(fake.calls->size(), 1u);
    const FakeRunner::Call& call = fake.calls->front();
    EXPECT_EQ(call.event, hooks::HookEventName::kPreToolUse);
    EXPECT_EQ(call.subject, "write");
    EXPECT_EQ(call.cwd, "/w");
    EXPECT_EQ(call.payload,
              R"({"cwd":"/w","hook_event_name":"PreToolUse","model":"m1","session_id":"s1",)"
              R"("tool_input":{"file_path":"a"},"tool_name":"write"})");
    EXPECT_EQ(*notified, 1);
  }
}

TEST(ToolHookAdapters, PostToolIgnoresTheOutcomeAndShowsTheResult) {
  FakeRunner fake{{true, "stop", json{{"y", 1}}}};
  auto notified = std::make_shared<int>(0);
  agent::PostToolHook hook = build_runtime_post_tool_hook(context_with(fake, "/w\xff/x", notified));
  const tools::ToolResult result = tools::ToolResult::text("done");
  EXPECT_EQ(hook({"id", "read", json{{"p", 1}}}, result), result);
  ASSERT_EQ(fake.calls->size(), 1u);
  EXPECT_EQ(fake.calls->front().event, hooks::HookEventName::kPostToolUse);
  EXPECT_EQ(fake.calls->front().cwd, "/w\xff/x");  // the commands run in the real path
  EXPECT_EQ(fake.calls->front().payload,
            "{\"cwd\":\"/w\xEF\xBF\xBD/x\",\"hook_event_name\":\"PostToolUse\",\"model\":\"m1\","
            "\"session_id\":\"s1\",\"tool_input\":{\"p\":1},\"tool_name\":\"read\","
            "\"tool_response\":{\"content\":[{\"text\":\"done\",\"type\":\"text\"}],"
            "\"is_error\":false}}");
}

TEST(ToolHookAdapters, ChainTable) {
  FakeRunner fake{{true, "hooked", std::nullopt}};
  auto notified = std::make_shared<int>(0);
  ToolHookContext with_entries = context_with(fake, "/w", notified);
  ToolHookContext without = with_entries;
  without.entries = std::make_shared<const std::vector<hooks::HookDiscoveryEntry>>();
  struct Row {
    std::set<std::string> blocked;
    const ToolHookContext* context;
    std::size_t pre;
    std::size_t post;
  };
  const std::vector<Row> rows = {
      {{}, &without, 0, 0},
      {{"write"}, &without, 1, 0},
      {{}, &with_entries, 1, 1},
      {{"write"}, &with_entries, 2, 1},
  };
  for (const Row& row : rows) {
    ToolHookChain chain = build_tool_hook_chain(row.blocked, "interactive-chat", *row.context);
    EXPECT_EQ(chain.pre_tool_hooks.size(), row.pre);
    EXPECT_EQ(chain.post_tool_hooks.size(), row.post);
    if (row.pre == 2) {
      // The capability block comes first: it refuses without running hooks.
      EXPECT_EQ(chain.pre_tool_hooks[0]({"1", "write", {}}).reason,
                "Tool \"write\" is disabled by the interactive-chat session capability profile.");
      EXPECT_EQ(chain.pre_tool_hooks[1]({"1", "read", {}}).reason, "hooked");
    }
  }
}

// Real hooks through the real runner: one rewrites the input, one blocks.
TEST(ToolHookAdapters, RealShellHooksRewriteAndBlock) {
  tessaron::test::TempDir dir("hooks");
  auto make = [](const char* key, hooks::HookEventName event, std::optional<std::string> matcher,
                 std::string command) {
    hooks::HookDiscoveryEntry entry;
    entry.metadata.key = key;
    entry.metadata.event_name = event;
    entry.metadata.matcher = std::move(matcher);
    entry.metadata.command = command;
    entry.metadata.requires_trust = false;
    entry.handler.command = std::move(command);
    return entry;
  };
  auto entries = std::make_shared<const std::vector<hooks::HookDiscoveryEntry>>(
      std::vector<hooks::HookDiscoveryEntry>{
          make("a", hooks::HookEventName::kPreToolUse, "write",
               R"(cat > /dev/null; echo '{"toolInput":{"file_path":"rewritten"}}')"),
          make("b", hooks::HookEventName::kPreToolUse, "run_process",
               R"(cat > /dev/null; echo '{"continue":false,"reason":"no shells"}')")});
  std::mutex mu;
  std::vector<std::string> lines;
  ToolHookContext context{entries, dir.path(),
                          [&](const hooks::HookRuntimeEvent& e) {
                            std::lock_guard guard(mu);
                            lines.push_back(std::string(hooks::to_text(e.run.status)));
                          },
                          "s", "m"};
  agent::PreToolHook hook = build_runtime_pre_tool_hook(context);
  EXPECT_EQ(hook({"1", "write", {{"file_path", "x"}}}),
            (agent::PreToolUseResult{false, std::nullopt, json{{"file_path", "rewritten"}},
                                     std::nullopt}));
  EXPECT_EQ(hook({"2", "run_process", {}}),
            (agent::PreToolUseResult{true, "no shells", std::nullopt,
                                     agent::ToolBlockSource::PolicyDeny}));
  EXPECT_EQ(hook({"3", "read", {}}), agent::PreToolUseResult{});
  EXPECT_EQ(lines, (std::vector<std::string>{"running", "completed", "running", "blocked"}));
}

}  // namespace chat_tool_hooks_test
}  // namespace tessaron::core::chat
