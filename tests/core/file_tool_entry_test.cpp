#include "core/file_tool_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/atomic_file.h"
#include "core/chat/guarded_tool.h"
#include "core/tool_methods/tool_methods.h"
#include "support/dead_mount.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tools/files/write_edit_tools.h"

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
        result = run_file_tool(
            c.tool, context, nlohmann::json::object(),
            [body = stuck.body()](const nlohmann::json&, const tools::ToolContext& given) {
              return body(given);
            });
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
    const tools::ToolResult result = run_file_tool(
        tool, context, nlohmann::json::object(),
        [caller](const nlohmann::json&, const tools::ToolContext& given) {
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
  const tools::ToolResult result = run_file_tool(
      "ls", context, nlohmann::json::object(),
      [caller](const nlohmann::json&, const tools::ToolContext& given) {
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

// A share that answers late: the first open for writing (or the first
// truncation) waits until the test lets it go, then does as asked. It
// says when the call has got that far, and when the file it opened late
// is closed: the step has then ended, whatever it did.
class LateShare : public base::FileOps {
 public:
  enum class Late { kOpen, kTruncate };
  explicit LateShare(Late late) : late_(late) {}

  int openat(int dir, const char* path, int flags, mode_t mode) override {
    const bool held =
        late_ == Late::kOpen && (flags & O_ACCMODE) == O_WRONLY && !held_.exchange(true);
    if (held) hold();
    const int fd = base::FileOps::openat(dir, path, flags, mode);
    if ((flags & O_ACCMODE) == O_WRONLY) written_fd_ = fd;
    return fd;
  }
  int ftruncate(int fd, off_t length) override {
    if (late_ == Late::kTruncate && !held_.exchange(true)) hold();
    return base::FileOps::ftruncate(fd, length);
  }
  int close(int fd) override {
    const int closed = base::FileOps::close(fd);
    if (fd == written_fd_.load() && !ended_once_.exchange(true)) ended_.set_value();
    return closed;
  }

  // Waits until the call is held there; false past a margin.
  bool wait_held() { return reached_.get_future().wait_for(kMargin) == std::future_status::ready; }
  void release() { released_.set_value(); }
  // Waits until the file opened for writing is closed; false past a margin.
  bool wait_ended() { return ended_.get_future().wait_for(kMargin) == std::future_status::ready; }

 private:
  void hold() {
    reached_.set_value();
    released_.get_future().wait();
  }
  Late late_;
  std::atomic<bool> held_{false};
  std::atomic<int> written_fd_{-2};
  std::atomic<bool> ended_once_{false};
  std::promise<void> reached_;
  std::promise<void> released_;
  std::promise<void> ended_;
};

// A write or an edit cancelled while the share holds its open for writing
// changes nothing when the open returns: the host, told "cancelled", wrote
// newer content meanwhile, and that content stays. Cancelled once its
// change had begun (its truncation held, or a file it creates), the answer
// names the file it may still change, and the file ends as the call wrote
// it. The same for tool.execute (its cancel answers the request from the
// cancelling thread) and for a chat's call (answered by the waiting
// thread).
TEST(FileToolEntry, NoCallChangesAFileAfterItsCancelWasAnsweredAsCancelled) {
  struct Case {
    const char* name;
    const char* tool;
    LateShare::Late late;
    bool exists;
    bool changing;  // the cancel came once the change had begun
  };
  const Case cases[] = {
      {"write, open held", "write", LateShare::Late::kOpen, true, false},
      {"edit, open held", "edit", LateShare::Late::kOpen, true, false},
      {"write, truncation held", "write", LateShare::Late::kTruncate, true, true},
      {"edit, truncation held", "edit", LateShare::Late::kTruncate, true, true},
      {"write of a new file, open held", "write", LateShare::Late::kOpen, false, true},
  };
  for (const Case& c : cases) {
    for (const bool chat : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (chat ? " in a chat" : " by tool.execute"));
      test::TempDir dir("late-share");
      const std::filesystem::path file = dir.path() / "sfile";
      if (c.exists) test::write_file(file, "v1 alpha\n");
      LateShare share(c.late);
      std::shared_ptr<tools::Tool> tool;
      nlohmann::json arguments;
      if (std::string(c.tool) == "write") {
        tool = std::make_shared<tools::files::WriteTool>(dir.path(), nullptr, share);
        arguments = {{"file_path", "sfile"}, {"content", "A-STALE\n"}};
      } else {
        tool = std::make_shared<tools::files::EditTool>(dir.path(), nullptr, share);
        arguments = {{"file_path", "sfile"}, {"old_string", "alpha"}, {"new_string", "STALE"}};
      }
      const std::string stale = std::string(c.tool) == "write" ? "A-STALE\n" : "v1 STALE\n";

      std::stop_source cancel;
      tools::ToolContext context;
      context.cancel = cancel.get_token();
      std::vector<base::Response> sent;
      AnswerOnce once([&sent](base::Response response) { sent.push_back(std::move(response)); });
      const RequestAnswer request{&once, "w1"};
      tools::ToolResult returned;
      std::thread call([&] {
        if (chat) {
          const chat::ProfileGuardedTool guarded(
              ToolExecutionGuard{dir.path(), std::nullopt, kUnrestrictedProfile}, tool, nullptr);
          returned = guarded.execute(arguments, context);
        } else {
          returned = run_file_tool(
              c.tool, context, arguments,
              [tool](const nlohmann::json& given, const tools::ToolContext& acting) {
                return tool->execute(given, acting);
              },
              &request);
        }
      });
      ASSERT_TRUE(share.wait_held());
      cancel.request_stop();
      // The host's answer: sent from the cancelling thread, or returned by
      // the chat's call.
      tools::ToolResult answer;
      if (chat) {
        call.join();
        answer = returned;
      } else {
        ASSERT_EQ(sent.size(), 1u);
        answer = tools::ToolResult::error(
            sent[0].result->at("content")[0].at("text").get<std::string>());
        EXPECT_EQ(*sent[0].result, tools::to_json(answer));
      }
      ASSERT_TRUE(answer.is_error);
      ASSERT_EQ(answer.content.size(), 1u);
      const std::string text = std::get<tools::ToolContent::Text>(answer.content[0].value).text;
      const std::string place = (dir.path() / "sfile").string();
      if (c.changing) {
        EXPECT_EQ(text, tools::changing_when_cancelled_text(place));
      } else {
        EXPECT_EQ(text, "Tool execution cancelled");
        // Told "cancelled", the host writes the file again.
        test::write_file(file, "B-NEW\n");
      }
      share.release();
      ASSERT_TRUE(share.wait_ended());
      if (call.joinable()) call.join();
      EXPECT_EQ(test::read_file(file), c.changing ? stale : "B-NEW\n");
      // The request was answered once, by its cancel.
      if (!chat) {
        EXPECT_EQ(sent.size(), 1u);
      }
    }
  }
}

}  // namespace file_tool_entry_test
}  // namespace tessaron::core
