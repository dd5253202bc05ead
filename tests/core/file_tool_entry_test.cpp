#include "core/file_tool_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/chat/guarded_tool.h"
#include "core/tool_methods/tool_methods.h"
#include "support/dead_mount.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tessaron::core {
namespace file_tool_entry_test {

using namespace std::chrono_literals;

// What the answer may take beyond the cancel: a margin no loaded machine
// crosses. Each step below would hold its call until the test ends.
constexpr auto kMargin = 30s;

// A step stuck where its cancel is never seen (a lookup on a mount that
// never answers), until the test lets it go; then it reports progress and
// answers.
struct Stuck {
  std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  std::function<tools::ToolResult(const tools::ToolContext&)> body() const {
    return [release = release, ended = ended](const tools::ToolContext& context) {
      release.wait();
      context.report(tools::ToolResult::text("late progress"));
      ++*ended;
      return tools::ToolResult::text("late answer");
    };
  }
};

// A tool of a file tool's name whose work is stuck as above.
class StuckTool : public tools::Tool {
 public:
  StuckTool(std::string name, std::function<tools::ToolResult(const tools::ToolContext&)> body)
      : name_(std::move(name)), body_(std::move(body)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "stuck"; }
  nlohmann::json parameters() const override { return nlohmann::json::object(); }
  tools::ToolResult execute(const nlohmann::json&,
                            const tools::ToolContext& context) const override {
    return body_(context);
  }

 private:
  std::string name_;
  std::function<tools::ToolResult(const tools::ToolContext&)> body_;
};

// Every file tool's call, through tool.execute's entry and through a chat's
// guarded tool, is answered at its cancel while its work is stuck; progress
// it reports after the answer never reaches the caller.
TEST(FileToolEntry, ACancelledCallIsAnsweredWhateverItsWorkWaitsOn) {
  struct Case {
    const char* tool;
    const char* answer;
  };
  const Case cases[] = {{"read", "Tool execution cancelled"}, {"write", "Tool execution cancelled"},
                        {"edit", "Tool execution cancelled"}, {"glob", "Tool execution cancelled"},
                        {"ls", "Tool execution cancelled"},   {"grep", "Search cancelled"}};
  Stuck stuck;
  auto progress = std::make_shared<std::atomic<int>>(0);
  int calls = 0;
  for (const Case& c : cases) {
    for (const bool chat : {false, true}) {
      SCOPED_TRACE(std::string(c.tool) + (chat ? " in a chat" : " by tool.execute"));
      std::stop_source cancel;
      tools::ToolContext context;
      context.cancel = cancel.get_token();
      context.on_update = [progress](tools::ToolResult) { ++*progress; };
      const auto begun = std::chrono::steady_clock::now();
      std::jthread canceller([&cancel] {
        std::this_thread::sleep_for(100ms);
        cancel.request_stop();
      });
      tools::ToolResult result;
      if (chat) {
        const chat::ProfileGuardedTool guarded(
            ToolExecutionGuard{std::filesystem::temp_directory_path(), std::nullopt,
                               kUnrestrictedProfile},
            std::make_shared<StuckTool>(c.tool, stuck.body()), nullptr);
        result = guarded.execute(nlohmann::json::object(), context);
      } else {
        result = run_file_tool(c.tool, context, stuck.body());
      }
      ++calls;
      EXPECT_LT(std::chrono::steady_clock::now() - begun, kMargin);
      ASSERT_TRUE(result.is_error);
      ASSERT_EQ(result.content.size(), 1u);
      EXPECT_EQ(std::get<tools::ToolContent::Text>(result.content[0].value).text, c.answer);
    }
  }
  stuck.released->set_value();
  EXPECT_TRUE(test::eventually([&] { return stuck.ended->load() == calls; }));
  EXPECT_EQ(progress->load(), 0);
}

// A call that cannot be cancelled, and every tool that is not a file tool,
// runs its work on the caller's thread and hands its progress on.
TEST(FileToolEntry, OtherCallsRunOnTheCallersThread) {
  for (const char* tool : {"read", "run_process", "web_fetch"}) {
    SCOPED_TRACE(tool);
    std::stop_source cancel;
    tools::ToolContext context;
    if (std::string(tool) != "read") context.cancel = cancel.get_token();
    int progress = 0;
    context.on_update = [&progress](tools::ToolResult) { ++progress; };
    const auto caller = std::this_thread::get_id();
    const tools::ToolResult result =
        run_file_tool(tool, context, [caller](const tools::ToolContext& given) {
          given.report(tools::ToolResult::text("progress"));
          return tools::ToolResult::text(std::this_thread::get_id() == caller ? "here" : "aside");
        });
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(std::get<tools::ToolContent::Text>(result.content[0].value).text, "here");
    EXPECT_EQ(progress, 1);
  }
  // A file tool's call that can be cancelled runs aside; its progress
  // reaches the caller while it waits, and its answer is the step's.
  std::stop_source cancel;
  tools::ToolContext context;
  context.cancel = cancel.get_token();
  int progress = 0;
  context.on_update = [&progress](tools::ToolResult) { ++progress; };
  const auto caller = std::this_thread::get_id();
  const tools::ToolResult result =
      run_file_tool("ls", context, [caller](const tools::ToolContext& given) {
        given.report(tools::ToolResult::text("progress"));
        return tools::ToolResult::text(std::this_thread::get_id() == caller ? "here" : "aside");
      });
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(std::get<tools::ToolContent::Text>(result.content[0].value).text, "aside");
  EXPECT_EQ(progress, 1);
}

// Each file tool on a path below a mount that never answers: tool.execute
// answers the cancel, whatever the tool's thread waits on.
TEST(FileToolEntry, AFileToolOnADeadMountIsAnsweredAtItsCancel) {
  test::TempDir dir("dead-mount");
  test::DeadMount dead(dir.path() / "dead");
  if (!dead.mounted()) GTEST_SKIP() << dead.why_not();
  const std::string at = dead.path().string();
  struct Case {
    const char* tool;
    nlohmann::json params;
    const char* answer;
  };
  const Case cases[] = {
      {"read", {{"file_path", at + "/f"}}, "Tool execution cancelled"},
      {"write", {{"file_path", at + "/f"}, {"content", "x"}}, "Tool execution cancelled"},
      {"edit",
       {{"file_path", at + "/f"}, {"old_string", "a"}, {"new_string", "b"}},
       "Tool execution cancelled"},
      {"glob", {{"pattern", "*"}, {"path", at}}, "Tool execution cancelled"},
      {"ls", {{"path", at}}, "Tool execution cancelled"},
      {"grep", {{"pattern", "x"}, {"path", at}}, "Search cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::stop_source cancel;
    const base::Request request{
        "1", "tool.execute",
        nlohmann::json{{"name", c.tool}, {"params", c.params}, {"cwd", dir.path().string()}}};
    const auto begun = std::chrono::steady_clock::now();
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(300ms);
      cancel.request_stop();
    });
    const base::Response response = tool_methods::handle_with_profile(request, kUnrestrictedProfile,
                                                                      cancel.get_token(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kMargin);
    ASSERT_TRUE(response.result.has_value());
    EXPECT_EQ(*response.result,
              (nlohmann::json{{"content", {{{"text", c.answer}, {"type", "text"}}}},
                              {"is_error", true}}));
  }
  // The stuck threads end once the mount lets them go.
  dead.release();
}

}  // namespace file_tool_entry_test
}  // namespace tessaron::core
