#include "core/file_tool_entry.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (gcc ships no header for
// it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/step_threads.h"
#include "base/stuck_steps.h"
#include "core/chat/guarded_tool.h"
#include "core/tool_methods/tool_methods.h"
#include "support/dead_mount.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tools/files/write_edit_tools.h"

namespace tessaron::core {
namespace file_tool_entry_test {

using namespace std::chrono_literals;
using nlohmann::json;

// What the answer may take beyond the cancel or the time-out: a margin no
// loaded machine crosses. Each step below would hold its call until the
// test ends.
constexpr auto kMargin = 30s;

// The process's ledger of stuck steps with `limits` for the test's span
// (the steps the test leaves stuck would otherwise meet the limits of the
// machine it runs on); the old ones come back at its end.
class LedgerLimits {
 public:
  explicit LedgerLimits(base::StuckLimits limits)
      : old_(base::StuckSteps::process_wide().limits()) {
    base::StuckSteps::process_wide().set_limits(limits);
  }
  ~LedgerLimits() { base::StuckSteps::process_wide().set_limits(old_); }
  LedgerLimits(const LedgerLimits&) = delete;
  LedgerLimits& operator=(const LedgerLimits&) = delete;

 private:
  base::StuckLimits old_;
};
constexpr base::StuckLimits kRoomy{.steps = 256, .per_place = 256, .bytes = 1u << 30};

// True once no step is left stuck.
bool nothing_stuck() {
  return test::eventually([] { return base::StuckSteps::process_wide().held().steps == 0; });
}

std::string only_text(const tools::ToolResult& result) {
  if (result.content.size() != 1) return "(" + std::to_string(result.content.size()) + " blocks)";
  return std::get<tools::ToolContent::Text>(result.content[0].value).text;
}

// A step stuck where its cancel is never seen (a lookup on a mount that
// never answers), until the test lets it go; then it reports progress and
// answers.
struct Stuck {
  std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  std::function<tools::ToolResult(const tools::ToolContext&)> body() const {
    return
        [release = release, ended = ended, started = started](const tools::ToolContext& context) {
          ++*started;
          release.wait();
          context.report(tools::ToolResult::text("late progress"));
          ++*ended;
          return tools::ToolResult::text("late answer");
        };
  }
};

// A built-in tool's declaration (its name, places and answers) whose work
// is stuck as above.
class StuckTool : public tools::Tool {
 public:
  StuckTool(std::shared_ptr<const tools::Tool> declaring,
            std::function<tools::ToolResult(const tools::ToolContext&)> body)
      : declaring_(std::move(declaring)), body_(std::move(body)) {}
  std::string name() const override { return declaring_->name(); }
  std::string description() const override { return "stuck"; }
  json parameters() const override { return json::object(); }
  const tools::ToolPlaces& places() const override { return declaring_->places(); }
  tools::PlaceWait place_wait(const json& arguments) const override {
    return declaring_->place_wait(arguments);
  }
  tools::ToolResult execute(const json&, const tools::ToolContext& context) const override {
    return body_(context);
  }

 private:
  std::shared_ptr<const tools::Tool> declaring_;
  std::function<tools::ToolResult(const tools::ToolContext&)> body_;
};

// The built-in tool `name`, as tool.execute builds it for `cwd`.
std::shared_ptr<tools::Tool> built_in(const std::string& name, const std::filesystem::path& cwd) {
  return tool_methods::build_registry(cwd, std::nullopt, std::nullopt, nullptr,
                                      kUnrestrictedProfile, tool_methods::default_tool_services())
      .get(name);
}

// Every tool with places whose work does not keep its own bounds, through
// tool.execute's entry and through a chat's guarded tool, is answered at
// its cancel with its own answer while its work is stuck; progress it reports after the answer
// never reaches the caller.
TEST(FileToolEntry, ACancelledCallIsAnsweredWhateverItsWorkWaitsOn) {
  const LedgerLimits limits(kRoomy);
  test::TempDir dir("entry");
  struct Case {
    const char* tool;
    json arguments;
    const char* answer;
  };
  const Case cases[] = {
      {"read", json::object(), "Tool execution cancelled"},
      {"write", json::object(), "Tool execution cancelled"},
      {"edit", json::object(), "Tool execution cancelled"},
      {"glob", json::object(), "Tool execution cancelled"},
      {"ls", json::object(), "Tool execution cancelled"},
      {"grep", json::object(), "Search cancelled"},
      {"preview_media", json::object(), "Tool execution cancelled"},
      {"ocr", {{"action", "check"}}, "OCR runner cancelled"},
  };
  Stuck stuck;
  auto progress = std::make_shared<std::atomic<int>>(0);
  int calls = 0;
  for (const Case& c : cases) {
    for (const bool chat : {false, true}) {
      SCOPED_TRACE(std::string(c.tool) + (chat ? " in a chat" : " by tool.execute"));
      const auto tool = std::make_shared<StuckTool>(built_in(c.tool, dir.path()), stuck.body());
      ASSERT_TRUE(runs_aside(*tool));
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
            ToolExecutionGuard{dir.path(), std::nullopt, kUnrestrictedProfile}, tool, nullptr);
        result = guarded.execute(c.arguments, context);
      } else {
        result = run_tool_aside(CallBounds{*tool, c.arguments, dir.path(), context.cancel}, context,
                                stuck.body());
      }
      ++calls;
      EXPECT_LT(std::chrono::steady_clock::now() - begun, kMargin);
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(only_text(result), c.answer);
    }
  }
  EXPECT_GE(base::StuckSteps::process_wide().held().steps, static_cast<std::size_t>(calls));
  stuck.released->set_value();
  EXPECT_TRUE(test::eventually([&] { return stuck.ended->load() == calls; }));
  EXPECT_TRUE(nothing_stuck());
  EXPECT_EQ(progress->load(), 0);
}

// The work of a call that can be cancelled of a tool with places runs
// aside: its progress reaches the caller while it waits, and its answer is
// the step's. A call that cannot be cancelled, a process tool (whose run
// keeps the call's bounds itself, and answers once its process ended), and
// every tool without places, run their work on the caller's thread and
// hand their progress on.
TEST(FileToolEntry, OnlyCallsOfToolsWithPlacesThatCanBeCutRunAside) {
  test::TempDir dir("entry");
  struct Case {
    const char* tool;
    bool cancellable;
    const char* ran;
  };
  const Case cases[] = {
      {"ls", true, "aside"},   {"run_process", true, "here"}, {"ocr", true, "aside"},
      {"read", false, "here"}, {"web_fetch", true, "here"},   {"render_ui", true, "here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto tool = built_in(c.tool, dir.path());
    ASSERT_NE(tool, nullptr);
    std::stop_source cancel;
    tools::ToolContext context;
    if (c.cancellable) context.cancel = cancel.get_token();
    int progress = 0;
    context.on_update = [&progress](tools::ToolResult) { ++progress; };
    const auto caller = std::this_thread::get_id();
    const json arguments = json::object();
    const tools::ToolResult result = run_tool_aside(
        CallBounds{*tool, arguments, dir.path(), context.cancel}, context,
        [caller](const tools::ToolContext& given) {
          given.report(tools::ToolResult::text("progress"));
          return tools::ToolResult::text(std::this_thread::get_id() == caller ? "here" : "aside");
        });
    EXPECT_EQ(only_text(result), c.ran);
    EXPECT_EQ(progress, 1);
  }
}

// A tool with `read`'s places whose calls have a time-out of their own.
class TimedTool : public tools::Tool {
 public:
  explicit TimedTool(std::shared_ptr<const tools::Tool> declaring, bool work_keeps_its_bounds)
      : declaring_(std::move(declaring)), keeps_(work_keeps_its_bounds) {}
  std::string name() const override { return "timed"; }
  std::string description() const override { return "timed"; }
  json parameters() const override { return json::object(); }
  const tools::ToolPlaces& places() const override { return declaring_->places(); }
  tools::PlaceWait place_wait(const json&) const override {
    return {.time_out_secs = kTimeOut.count(), .work_keeps_its_bounds = keeps_};
  }
  tools::ToolResult execute(const json&, const tools::ToolContext&) const override {
    return tools::ToolResult::text("unused");
  }
  static constexpr std::chrono::duration<double> kTimeOut{0.05};

 private:
  std::shared_ptr<const tools::Tool> declaring_;
  bool keeps_;
};

// A call whose place is resolved before its work: where both run aside
// they are one step, handed to one kept thread once, and the time-out
// bounds the resolution alone (work that runs past it gives its own
// answer); where the work runs here (it keeps its own bounds, or the call
// cannot be cancelled), the resolution alone goes aside. A resolution
// stuck past the time-out is answered at it.
TEST(FileToolEntry, AResolvedCallIsHandedAsideOnce) {
  test::TempDir dir("resolved");
  struct Case {
    const char* name;
    bool cancellable;
    bool keeps_bounds;
    bool resolution_stuck;
    const char* answer;
    const char* work_ran;  // "with the resolution" or "here" (unused where stuck)
  };
  const Case cases[] = {
      {"work aside", true, false, false, "done", "with the resolution"},
      {"work keeps its bounds", true, true, false, "done", "here"},
      {"cannot be cancelled", false, false, false, "done", "here"},
      {"resolution stuck", true, false, true, "Tool execution timed out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimedTool tool(built_in("read", dir.path()), c.keeps_bounds);
    std::stop_source cancel;
    tools::ToolContext context;
    if (c.cancellable) context.cancel = cancel.get_token();
    const json arguments = json::object();
    // Another thread's step may be handed meanwhile, never one fewer: a
    // call that hands off twice never counts one.
    std::uint64_t fewest = UINT64_MAX;
    for (int attempt = 0; attempt < 3 && fewest != 1; ++attempt) {
      Stuck stuck;
      auto resolved_on = std::make_shared<std::promise<std::thread::id>>();
      auto resolved = resolved_on->get_future();
      auto resolved_at = std::make_shared<std::chrono::steady_clock::time_point>();
      const std::uint64_t before = base::StepThreads::process_wide().counts().handed;
      const tools::ToolResult result = run_resolved_tool_aside(
          CallBounds{tool, arguments, dir.path(), context.cancel}, context,
          [held = c.resolution_stuck, stuck, resolved_on,
           resolved_at]() -> base::Result<ToolWork, tools::ToolResult> {
            *resolved_at = std::chrono::steady_clock::now();
            resolved_on->set_value(std::this_thread::get_id());
            if (held) stuck.release.wait();
            return ToolWork([resolver = std::this_thread::get_id(),
                             resolved_at](const tools::ToolContext&) {
              // Past the time-out, whatever the machine's speed.
              std::this_thread::sleep_until(
                  *resolved_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     2 * TimedTool::kTimeOut));
              return tools::ToolResult::text(std::this_thread::get_id() == resolver
                                                 ? "done with the resolution"
                                                 : "done here");
            });
          });
      fewest = std::min(fewest, base::StepThreads::process_wide().counts().handed - before);
      EXPECT_NE(resolved.get(), std::this_thread::get_id()) << "the resolution runs aside";
      const std::string text = only_text(result);
      if (c.resolution_stuck) {
        EXPECT_EQ(text, c.answer);
        stuck.released->set_value();
        EXPECT_TRUE(nothing_stuck());
      } else {
        EXPECT_EQ(text, std::string(c.answer) + " " + c.work_ran);
      }
    }
    EXPECT_EQ(fewest, 1u) << "one hand-off a call";
  }
}

// Each tool whose place lies below a mount that never answers: tool.execute
// and a chat's guarded tool answer at the call's cancel, and, for a tool
// with a time-out of its own, at that time-out, whatever the tool's thread
// waits on: the place it acts on, a process's folder, the call's own
// working directory, a file to preview or recognise, a Python folder. Once
// the mount lets them go, no step is left holding anything.
TEST(FileToolEntry, AToolOnADeadMountIsAnsweredAtItsCancelOrTimeOut) {
  const LedgerLimits limits(kRoomy);
  test::TempDir dir("dead-mount");
  // The stdio server's form: the request's own thread is held, its answer
  // given from outside it; those threads are joined once the mount (made
  // after them, so gone before them) lets them go.
  std::vector<std::jthread> held;
  test::DeadMount dead(dir.path() / "dead");
  if (!dead.mounted()) GTEST_SKIP() << dead.why_not();
  const std::string at = dead.path().string();
  const std::string here = dir.path().string();
  enum class Cut { kCancel, kTimeOut };
  struct Case {
    const char* name;
    const char* tool;
    json params;
    std::string cwd;  // the call's own working directory
    Cut cut;
    const char* answer;
  };
  const Case cases[] = {
      {"read", "read", {{"file_path", at + "/f"}}, here, Cut::kCancel, "Tool execution cancelled"},
      {"write",
       "write",
       {{"file_path", at + "/f"}, {"content", "x"}},
       here,
       Cut::kCancel,
       "Tool execution cancelled"},
      {"edit",
       "edit",
       {{"file_path", at + "/f"}, {"old_string", "a"}, {"new_string", "b"}},
       here,
       Cut::kCancel,
       "Tool execution cancelled"},
      {"glob",
       "glob",
       {{"pattern", "*"}, {"path", at}},
       here,
       Cut::kCancel,
       "Tool execution cancelled"},
      {"ls", "ls", {{"path", at}}, here, Cut::kCancel, "Tool execution cancelled"},
      {"grep", "grep", {{"pattern", "x"}, {"path", at}}, here, Cut::kCancel, "Search cancelled"},
      {"run_process's cwd, cancelled",
       "run_process",
       {{"mode", "direct"}, {"program", "/bin/true"}, {"cwd", at + "/x"}},
       here,
       Cut::kCancel,
       "Command cancelled"},
      {"run_process's cwd, timed out",
       "run_process",
       {{"mode", "direct"}, {"program", "/bin/true"}, {"cwd", at + "/x"}, {"timeout", 1}},
       here,
       Cut::kTimeOut,
       "Command timed out after 1s"},
      {"a terminal's cwd, cancelled",
       "run_process",
       {{"mode", "terminal"}, {"command", "true"}, {"cwd", at + "/x"}},
       here,
       Cut::kCancel,
       "Command cancelled"},
      {"a terminal's cwd, timed out",
       "run_process",
       {{"mode", "terminal"}, {"command", "true"}, {"cwd", at + "/x"}, {"timeout", 1}},
       here,
       Cut::kTimeOut,
       "Command timed out after 1s"},
      {"the call's own cwd, cancelled",
       "run_process",
       {{"mode", "direct"}, {"program", "/bin/true"}},
       at + "/x",
       Cut::kCancel,
       "Command cancelled"},
      {"the call's own cwd, timed out",
       "run_process",
       {{"mode", "direct"}, {"program", "/bin/true"}, {"timeout", 1}},
       at + "/x",
       Cut::kTimeOut,
       "Command timed out after 1s"},
      {"python's folder, cancelled",
       "python_execute",
       {{"code", "pass"}, {"cwd", at + "/x"}},
       here,
       Cut::kCancel,
       "Command cancelled"},
      {"python's folder, timed out",
       "python_execute",
       {{"code", "pass"}, {"cwd", at + "/x"}, {"timeout", 1}},
       here,
       Cut::kTimeOut,
       "Command timed out after 1s"},
      {"a file to preview",
       "preview_media",
       {{"path", at + "/x.png"}},
       here,
       Cut::kCancel,
       "Tool execution cancelled"},
      {"a file to recognise, cancelled",
       "ocr",
       {{"path", at + "/x.png"}},
       here,
       Cut::kCancel,
       "OCR runner cancelled"},
      {"a file to recognise, timed out",
       "ocr",
       {{"path", at + "/x.png"}, {"timeout", 1}},
       here,
       Cut::kTimeOut,
       "OCR runner timed out"},
  };
  enum class By { kToolExecute, kRequestThread, kChat };
  for (const Case& c : cases) {
    for (const By by : {By::kToolExecute, By::kRequestThread, By::kChat}) {
      const bool chat = by == By::kChat;
      SCOPED_TRACE(std::string(c.name) + (chat                       ? " in a chat"
                                          : by == By::kRequestThread ? " on its request's thread"
                                                                     : " by tool.execute"));
      std::stop_source cancel;
      std::optional<std::jthread> canceller;
      if (c.cut == Cut::kCancel) {
        canceller.emplace([&cancel] {
          std::this_thread::sleep_for(300ms);
          cancel.request_stop();
        });
      }
      const auto begun = std::chrono::steady_clock::now();
      json answer;
      if (chat) {
        tools::ToolContext context;
        context.cancel = cancel.get_token();
        const chat::ProfileGuardedTool guarded(
            ToolExecutionGuard{c.cwd, std::nullopt, kUnrestrictedProfile}, built_in(c.tool, c.cwd),
            nullptr);
        answer = tools::to_json(guarded.execute(c.params, context));
      } else if (by == By::kRequestThread) {
        auto sent = std::make_shared<std::promise<json>>();
        auto got = sent->get_future();
        auto once = std::make_shared<AnswerOnce>(
            [sent](base::Response r) { sent->set_value(r.result.value_or(json())); });
        const base::Request request{"1", "tool.execute",
                                    json{{"name", c.tool}, {"params", c.params}, {"cwd", c.cwd}}};
        held.emplace_back([request, once, token = cancel.get_token()] {
          once->answer(
              tool_methods::handle_with_profile(request, kUnrestrictedProfile, token, nullptr,
                                                tool_methods::default_tool_services(), once.get()));
        });
        ASSERT_EQ(got.wait_for(kMargin), std::future_status::ready);
        answer = got.get();
      } else {
        const base::Request request{"1", "tool.execute",
                                    json{{"name", c.tool}, {"params", c.params}, {"cwd", c.cwd}}};
        const base::Response response = tool_methods::handle_with_profile(
            request, kUnrestrictedProfile, cancel.get_token(), nullptr);
        ASSERT_TRUE(response.result.has_value());
        answer = *response.result;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - begun, kMargin);
      EXPECT_FALSE(cancel.stop_requested() && c.cut == Cut::kTimeOut);
      EXPECT_EQ(answer,
                (json{{"content", {{{"text", c.answer}, {"type", "text"}}}}, {"is_error", true}}));
    }
  }
  EXPECT_GT(base::StuckSteps::process_wide().held().steps, 0u);
  // The stuck threads end once the mount lets them go.
  dead.release();
  held.clear();
  EXPECT_TRUE(nothing_stuck());
}

// Past the limit of what stuck steps may hold, a call on the place that
// does not answer is answered at once with an error that names it, while
// calls elsewhere keep running; past the limit for all places, every call
// that would go aside is answered so, naming the places. Once the mounts
// let their steps go, calls run again.
TEST(FileToolEntry, StuckStepsPastTheirLimitAnswerAtOnce) {
  ASSERT_TRUE(nothing_stuck());
  const LedgerLimits limits({.steps = 4, .per_place = 2, .bytes = 1u << 30});
  test::TempDir dir("dead-mount");
  test::DeadMount dead(dir.path() / "dead");
  test::DeadMount other(dir.path() / "other");
  if (!dead.mounted()) GTEST_SKIP() << dead.why_not();
  ASSERT_TRUE(other.mounted());
  const std::string here = dir.path().string();
  // A call that gets stuck is cancelled after a while; one answered before
  // never waits for that.
  auto call = [&](const json& params) {
    std::stop_source cancel;
    const std::jthread canceller([&cancel](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, done, 300ms, [&done] { return done.stop_requested(); })) {
        cancel.request_stop();
      }
    });
    const base::Request request{"1", "tool.execute",
                                json{{"name", "ls"}, {"params", params}, {"cwd", here}}};
    const base::Response response = tool_methods::handle_with_profile(request, kUnrestrictedProfile,
                                                                      cancel.get_token(), nullptr);
    return response.result.value_or(json()).dump();
  };
  const std::string cancelled = json{
      {"content", {{{"text", "Tool execution cancelled"}, {"type", "text"}}}},
      {"is_error", true}}.dump();
  const json on_dead = {{"path", dead.path().string()}};
  const json on_other = {{"path", other.path().string()}};
  // Not the mounts' folder: its listing looks at them.
  test::TempDir elsewhere("healthy");
  const json healthy = {{"path", elsewhere.path().string()}};
  // Two stuck on the mount: its limit.
  EXPECT_EQ(call(on_dead), cancelled);
  EXPECT_EQ(call(on_dead), cancelled);
  EXPECT_EQ(base::StuckSteps::process_wide().held().steps, 2u);
  // A third there is answered at once, though never cancelled.
  std::stop_source never;
  const auto begun = std::chrono::steady_clock::now();
  const base::Request third{"1", "tool.execute",
                            json{{"name", "ls"}, {"params", on_dead}, {"cwd", here}}};
  const base::Response refused =
      tool_methods::handle_with_profile(third, kUnrestrictedProfile, never.get_token(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kMargin);
  const std::string refusal = refused.result.value_or(json()).dump();
  EXPECT_NE(refusal.find(dead.path().string() + " does not answer: 2 earlier calls there"),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("\"is_error\":true"), std::string::npos);
  // A healthy call still runs, and a call on another place too.
  EXPECT_EQ(call(healthy).find("is_error\":true"), std::string::npos);
  EXPECT_EQ(call(on_other), cancelled);
  EXPECT_EQ(call(on_other), cancelled);
  // Four stuck in all: every call that would go aside is answered at once.
  const std::string all = call(healthy);
  EXPECT_NE(all.find("too many calls are still waiting for places that do not answer (" +
                     dead.path().string() + ", " + other.path().string() + ")"),
            std::string::npos)
      << all;
  EXPECT_EQ(base::StuckSteps::process_wide().held().steps, 4u);
  dead.release();
  other.release();
  EXPECT_TRUE(nothing_stuck());
  EXPECT_EQ(call(healthy).find("is_error\":true"), std::string::npos);
}

// A workspace link to a mount that never answers: the steps stuck through
// it are filed under that mount (where their threads wait), so past its
// limit only calls that lead there are refused, naming it; the workspace,
// its other files and the rest of the root file system keep answering.
TEST(FileToolEntry, ALinkToADeadMountClosesThatMountOnly) {
  ASSERT_TRUE(nothing_stuck());
  const LedgerLimits limits({.steps = 16, .per_place = 2, .bytes = 1u << 30});
  test::TempDir dir("dead-link");
  test::DeadMount dead(dir.path() / "dead");
  if (!dead.mounted()) GTEST_SKIP() << dead.why_not();
  const std::filesystem::path ws = dir.path() / "ws";
  std::filesystem::create_directories(ws);
  test::write_file(ws / "ok.txt", "fine\n");
  std::filesystem::create_directory_symlink(dead.path(), ws / "link");
  // Made earlier and followed since, as a user's link: the kernel has no
  // access time to write when it is followed again (relatime), so its
  // caches alone lead through it.
  timespec times[2] = {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[1] = times[0];
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws / "link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto call = [&](const std::string& tool, const json& params) {
    std::stop_source cancel;
    const std::jthread canceller([&cancel](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, done, 300ms, [&done] { return done.stop_requested(); })) {
        cancel.request_stop();
      }
    });
    const base::Request request{"1", "tool.execute",
                                json{{"name", tool}, {"params", params}, {"cwd", ws.string()}}};
    const base::Response response = tool_methods::handle_with_profile(request, kUnrestrictedProfile,
                                                                      cancel.get_token(), nullptr);
    return response.result.value_or(json()).dump();
  };
  const std::string cancelled = json{
      {"content", {{{"text", "Tool execution cancelled"}, {"type", "text"}}}},
      {"is_error", true}}.dump();
  EXPECT_EQ(call("read", {{"file_path", "link/a"}}), cancelled);
  EXPECT_EQ(call("read", {{"file_path", "link/b"}}), cancelled);
  EXPECT_EQ(base::StuckSteps::process_wide().held().steps, 2u);
  const std::string refusal = call("read", {{"file_path", "link/c"}});
  EXPECT_NE(refusal.find(dead.path().string() + " does not answer: 2 earlier calls there"),
            std::string::npos)
      << refusal;
  struct Case {
    const char* tool;
    json params;
  };
  const Case healthy[] = {
      {"read", {{"file_path", "ok.txt"}}},
      {"ls", {{"path", "."}}},
      {"read", {{"file_path", "/etc/hostname"}}},
      {"glob", {{"pattern", "*.txt"}}},
      {"write", {{"file_path", "new.txt"}, {"content", "x"}}},
  };
  for (const Case& c : healthy) {
    SCOPED_TRACE(c.params.dump());
    const std::string answer = call(c.tool, c.params);
    EXPECT_EQ(answer.find("does not answer"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("cancelled"), std::string::npos) << answer;
  }
  dead.release();
  EXPECT_TRUE(nothing_stuck());
}

// Calls on a healthy place are never refused for what other calls do
// while they run, however many run at once; and a place whose stuck steps
// end late (a slow share) is not refused while it answers.
TEST(FileToolEntry, RunningCallsAndASlowPlaceAreNeverRefused) {
  ASSERT_TRUE(nothing_stuck());
  const LedgerLimits limits({.steps = 4, .per_place = 2, .bytes = 1u << 30});
  test::TempDir dir("slow");
  const auto tool = built_in("read", dir.path());
  // Many at once, each held until all have entered: none refused.
  constexpr int kAtOnce = 24;
  Stuck together;
  std::vector<std::future<tools::ToolResult>> answers;
  std::vector<std::stop_source> cancels(kAtOnce);
  const json arguments = {{"file_path", "f"}};
  for (int i = 0; i < kAtOnce; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      tools::ToolContext context;
      context.cancel = cancels[i].get_token();
      return run_tool_aside(CallBounds{*tool, arguments, dir.path(), context.cancel}, context,
                            together.body());
    }));
  }
  EXPECT_TRUE(
      test::eventually([] { return base::StuckSteps::process_wide().held().running == kAtOnce; }));
  together.released->set_value();
  for (auto& answer : answers) EXPECT_EQ(only_text(answer.get()), "late answer");
  EXPECT_TRUE(nothing_stuck());

  // Three left running there (while it may hold three), then one answers
  // late: the place is slow, and a call there runs though two are still
  // stuck where two are its limit.
  base::StuckSteps::process_wide().set_limits({.steps = 4, .per_place = 3, .bytes = 1u << 30});
  std::vector<Stuck> slow(3);
  for (Stuck& step : slow) {
    // Cancelled once it runs: answered, and left running.
    tools::ToolContext context;
    std::stop_source later;
    context.cancel = later.get_token();
    auto answered = std::async(std::launch::async, [&] {
      return run_tool_aside(CallBounds{*tool, arguments, dir.path(), context.cancel}, context,
                            step.body());
    });
    // Running (a step cut while still in line for a thread never runs).
    EXPECT_TRUE(test::eventually([&] { return step.started->load() == 1; }));
    later.request_stop();
    EXPECT_EQ(only_text(answered.get()), "Tool execution cancelled");
  }
  EXPECT_EQ(base::StuckSteps::process_wide().held().steps, 3u);
  base::StuckSteps::process_wide().set_limits({.steps = 4, .per_place = 2, .bytes = 1u << 30});
  slow[0].released->set_value();
  EXPECT_TRUE(test::eventually([] { return base::StuckSteps::process_wide().held().steps == 2; }));
  test::write_file(dir.path() / "f", "here\n");
  tools::ToolContext context;
  std::stop_source cancel;
  context.cancel = cancel.get_token();
  const tools::ToolResult next =
      run_tool_aside(CallBounds{*tool, arguments, dir.path(), context.cancel}, context,
                     [tool, &arguments](const tools::ToolContext& acting) {
                       return tool->execute(arguments, acting);
                     });
  EXPECT_FALSE(next.is_error) << only_text(next);
  slow[1].released->set_value();
  slow[2].released->set_value();
  EXPECT_TRUE(nothing_stuck());
}

// A share that answers late: the first open for writing (or for reading
// and writing; or the first write of the file's bytes) waits until the
// test lets it go, then does as asked. It says when the call has got that
// far, and when the file it opened late is closed: the step has then
// ended, whatever it did.
class LateShare : public base::FileOps {
 public:
  enum class Late { kOpen, kWrite };
  explicit LateShare(Late late) : late_(late) {}

  int openat(int dir, const char* path, int flags, mode_t mode) override {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const bool held = late_ == Late::kOpen && writing && !held_.exchange(true);
    if (held) hold();
    const int fd = base::FileOps::openat(dir, path, flags, mode);
    if (writing) written_fd_ = fd;
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (late_ == Late::kWrite && !held_.exchange(true)) hold();
    return base::FileOps::write(fd, data, size);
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
// change had begun (its first write held, or a file it creates), the answer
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
      {"write, first write held", "write", LateShare::Late::kWrite, true, true},
      {"edit, first write held", "edit", LateShare::Late::kWrite, true, true},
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
          returned =
              run_tool_aside(CallBounds{*tool, arguments, dir.path(), context.cancel, &request},
                             context, [tool, &arguments](const tools::ToolContext& acting) {
                               return tool->execute(arguments, acting);
                             });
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

// The bytes the process's heap holds now (live allocations, every arena
// and every mapped block).
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A write cancelled on a mount that never answers, in the stdio server's
// form (its request's thread held, its answer given from outside it),
// holds one copy of its content: the request's arguments move on to its
// steps, which share them, and nothing copies them again. The ledger
// counts that copy.
TEST(FileToolEntry, ACancelledWriteHoldsOneCopyOfItsContent) {
  ASSERT_TRUE(nothing_stuck());
  const LedgerLimits limits(kRoomy);
  test::TempDir dir("held-content");
  std::vector<std::jthread> held;
  test::DeadMount dead(dir.path() / "dead");
  if (!dead.mounted()) GTEST_SKIP() << dead.why_not();
  constexpr std::size_t kContent = std::size_t{16} << 20;
  base::Request request{
      "1", "tool.execute",
      json{{"name", "write"},
           {"params",
            {{"file_path", (dead.path() / "f").string()}, {"content", std::string(kContent, 'c')}}},
           {"cwd", dir.path().string()}}};
  // The content is held once now: by the request.
  const std::size_t before = live_heap_bytes();
  std::stop_source cancel;
  auto sent = std::make_shared<std::promise<json>>();
  auto got = sent->get_future();
  auto once = std::make_shared<AnswerOnce>(
      [sent](base::Response r) { sent->set_value(r.result.value_or(json())); });
  auto thread = std::make_shared<std::promise<pid_t>>();
  auto tid = thread->get_future();
  held.emplace_back([request = std::move(request), once, thread,
                     token = cancel.get_token()]() mutable {
    thread->set_value(static_cast<pid_t>(::gettid()));
    once->answer(tool_methods::handle_with_profile(std::move(request), kUnrestrictedProfile, token,
                                                   nullptr, tool_methods::default_tool_services(),
                                                   once.get()));
  });
  // Cancelled once its step waits on the mount, as the ledger sees it.
  ASSERT_EQ(tid.wait_for(kMargin), std::future_status::ready);
  ASSERT_TRUE(test::eventually([waiting = tid.get()] {
    const auto place = base::place_where_waits(waiting);
    return place && place->mount.ends_with("/dead");
  }));
  cancel.request_stop();
  ASSERT_EQ(got.wait_for(kMargin), std::future_status::ready);
  EXPECT_EQ(got.get(),
            (json{{"content", {{{"text", "Tool execution cancelled"}, {"type", "text"}}}},
                  {"is_error", true}}));
  const base::StuckSteps::Held stuck = base::StuckSteps::process_wide().held();
  EXPECT_EQ(stuck.steps, 1u);
  EXPECT_GE(stuck.bytes, kContent);
  EXPECT_LT(stuck.bytes, kContent + 4096);
  // What the held step took beyond the request it was handed: far less
  // than another copy.
  const std::size_t now = live_heap_bytes();
  EXPECT_LT(now, before + kContent / 2) << "held " << (now - before) << " bytes more";
  dead.release();
  held.clear();
  EXPECT_TRUE(nothing_stuck());
  EXPECT_EQ(base::StuckSteps::process_wide().held().bytes, 0u);
}

// A write or an edit left running while the share holds it is counted
// with what it holds then: its input and, once it has read them, the old
// bytes its content covers (a write: at most as many as it writes) or the
// file's text and its edited form (an edit). Once it ends, nothing.
TEST(FileToolEntry, TheLedgerCountsWhatAStuckWriteHolds) {
  ASSERT_TRUE(nothing_stuck());
  const LedgerLimits limits(kRoomy);
  constexpr std::size_t kContent = std::size_t{1} << 20;
  struct Case {
    const char* name;
    const char* tool;
    LateShare::Late late;
    std::optional<std::size_t> old_size;  // none: no file there
    std::size_t read;                     // what the step holds of the file when held
  };
  const Case cases[] = {
      {"write, open held", "write", LateShare::Late::kOpen, kContent, 0},
      {"write of a new file, open held", "write", LateShare::Late::kOpen, std::nullopt, 0},
      {"write, first write held, shorter file", "write", LateShare::Late::kWrite, kContent / 4,
       kContent / 4},
      {"write, first write held, longer file", "write", LateShare::Late::kWrite, 3 * kContent,
       kContent},
      {"edit, first write held", "edit", LateShare::Late::kWrite, kContent, 2 * kContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("held-bytes");
    const std::filesystem::path file = dir.path() / "sfile";
    if (c.old_size) test::write_file(file, std::string(*c.old_size - 1, 'o') + "a");
    LateShare share(c.late);
    std::shared_ptr<tools::Tool> tool;
    json arguments;
    if (std::string(c.tool) == "write") {
      tool = std::make_shared<tools::files::WriteTool>(dir.path(), nullptr, share);
      arguments = {{"file_path", "sfile"}, {"content", std::string(kContent, 'n')}};
    } else {
      tool = std::make_shared<tools::files::EditTool>(dir.path(), nullptr, share);
      arguments = {{"file_path", "sfile"}, {"old_string", "a"}, {"new_string", "b"}};
    }
    const std::size_t input = std::string(c.tool) == "write" ? kContent : 0;
    std::stop_source cancel;
    tools::ToolContext context;
    context.cancel = cancel.get_token();
    std::vector<base::Response> sent;
    AnswerOnce once([&sent](base::Response response) { sent.push_back(std::move(response)); });
    const RequestAnswer request{&once, "w1"};
    std::thread call([&] {
      static_cast<void>(
          run_tool_aside(CallBounds{*tool, arguments, dir.path(), context.cancel, &request},
                         context, [tool, &arguments](const tools::ToolContext& acting) {
                           return tool->execute(arguments, acting);
                         }));
    });
    ASSERT_TRUE(share.wait_held());
    cancel.request_stop();
    ASSERT_EQ(sent.size(), 1u);
    const base::StuckSteps::Held stuck = base::StuckSteps::process_wide().held();
    EXPECT_EQ(stuck.steps, 1u);
    EXPECT_GE(stuck.bytes, input + c.read);
    EXPECT_LT(stuck.bytes, input + c.read + 1024);
    share.release();
    call.join();
    EXPECT_TRUE(nothing_stuck());
    EXPECT_EQ(base::StuckSteps::process_wide().held().bytes, 0u);
  }
}

}  // namespace file_tool_entry_test
}  // namespace tessaron::core
