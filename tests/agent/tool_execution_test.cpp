/*
 * Checks how tool calls become result blocks for the model. The first two tests call the helpers
 * directly with tables of cases: the shaping of one result, the content for a blocked call and the
 * recognition of a human denial. The rest go through ToolsFixture, whose tools, hooks and stop
 * source must be set before run hands them to execute_tools_concurrently; afterwards the tests
 * read the outcomes and the recorded events. Gate supplies a tool that holds its calls until a
 * chosen number are in it together, so the concurrency limit is tested by reaching a state and not
 * by timing.
 */
#include "agent/tool_execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool_result_block.h"
#include "agent_fakes.h"

namespace tessaron::agent {
namespace tool_execution_test {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
using ::testing::ElementsAre;
using tools::ToolContent;
using tools::ToolResult;

// std::get throws std::bad_variant_access when the block is no tool result or its content is no
// block list, so a wrong shape fails the test with an exception instead of a plain mismatch.
ai::ToolResultContent::Blocks content_of(const ai::UserContentBlock& block) {
  const auto& result = std::get<ai::UserContentBlock::ToolResult>(block.value);
  return std::get<ai::ToolResultContent::Blocks>(result.content.value);
}

ai::ToolResultBlock text(std::string t) { return ai::ToolResultBlock::Text{std::move(t)}; }

ai::ToolResultBlock image(ai::ImageMediaType type, std::string data = "AAA") {
  return ai::ToolResultBlock::Image{ai::ImageSource{"base64", type, std::move(data), std::nullopt}};
}

TEST(MakeToolResult, ShapesTheContentByToolAndOutcome) {
  struct Case {
    const char* name;
    std::string tool;
    ToolResult result;
    ai::ToolResultContent::Blocks expected;
  };
  // The title is padded and the type is given, so one case shows both the trimming to "Chart" and
  // the use of "chart" where a result without a type says "visual".
  const std::string render = R"({"code":"<svg/>","title":"  Chart ","type":"chart"})";
  // Empty content and blank text differ: no blocks at all gives "(no output)", while white space
  // gives "grep: success" and drops an image after it. A write is cut to its trimmed first line
  // only when more than white space follows, so "Edited\n  \n" keeps even its line breaks.
  // Previews and render_ui fall back to the raw text when it cannot be parsed or has no code.
  // Media types match exactly: "IMAGE/PNG" ends up as jpeg, just like "image/bmp".
  const Case cases[] = {
      {"blank success", "grep", ToolResult::text(" \n\t"), {text("grep: success")}},
      {"no output marker", "read", ToolResult::text(" (no output) "), {text("read: success")}},
      {"blank success drops later images",
       "grep",
       {{ToolContent::text(""), ToolContent::image("x", "image/png")}, false},
       {text("grep: success")}},
      {"write of several lines keeps the first, trimmed",
       "write",
       ToolResult::text("  Wrote a.txt \r\nline 2\n"),
       {text("Wrote a.txt")}},
      {"write of one line stays", "write", ToolResult::text("Wrote a.txt"), {text("Wrote a.txt")}},
      {"edit whose text is its first line and white space stays",
       "edit",
       ToolResult::text("Edited\n  \n"),
       {text("Edited\n  \n")}},
      {"write with a blank first line",
       "write",
       ToolResult::text("  \nmore"),
       {text("write/edit: success")}},
      {"render_ui with title",
       "render_ui",
       ToolResult::text(render),
       {text("render_ui: chart ready: Chart")}},
      {"render_ui without type and blank title",
       "render_ui",
       ToolResult::text(R"({"code":"x","title":" "})"),
       {text("render_ui: visual ready")}},
      {"render_ui without code stays",
       "render_ui",
       ToolResult::text(R"({"title":"x"})"),
       {text(R"({"title":"x"})")}},
      {"preview_media",
       "preview_media",
       ToolResult::text(R"({"fileName":"a.png","mediaType":"image"})"),
       {text("preview_media: image ready (a.png)")}},
      {"preview_file without fileName",
       "preview_file",
       ToolResult::text(R"({"mediaType":"pdf"})"),
       {text("preview_file: pdf ready (unknown)")}},
      {"preview_file that is not JSON stays",
       "preview_file",
       ToolResult::text("{oops"),
       {text("{oops")}},
      {"errors are not shortened", "write", ToolResult::error("a\nb"), {text("a\nb")}},
      {"empty error", "grep", {{}, true}, {text("(no output)")}},
      {"empty success", "grep", {{}, false}, {text("(no output)")}},
      {"images keep known types, others become jpeg",
       "shot",
       {{ToolContent::image("p", "image/png"), ToolContent::image("g", "image/gif"),
         ToolContent::image("w", "image/webp"), ToolContent::image("b", "image/bmp"),
         ToolContent::image("u", "IMAGE/PNG")},
        false},
       {image(ai::ImageMediaType::kPng, "p"), image(ai::ImageMediaType::kGif, "g"),
        image(ai::ImageMediaType::kWebp, "w"), image(ai::ImageMediaType::kJpeg, "b"),
        image(ai::ImageMediaType::kJpeg, "u")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ai::UserContentBlock block = make_tool_result("id-1", c.tool, c.result);
    const auto& result = std::get<ai::UserContentBlock::ToolResult>(block.value);
    EXPECT_EQ(result.tool_use_id, "id-1");
    // Shaping may replace the text but must carry the error flag over unchanged.
    EXPECT_EQ(result.is_error, c.result.is_error);
    EXPECT_EQ(content_of(block), c.expected);
  }
}

TEST(BlockedToolResult, ContentAndDenyDetection) {
  // The comparison is with the exact string, so key order and spacing count, and a missing source
  // is written as null instead of being left out.
  EXPECT_EQ(build_blocked_tool_result_content(std::nullopt, "blocked by hook"),
            R"({"kind":"tool_blocked","reason":"blocked by hook","source":null})");
  EXPECT_EQ(build_blocked_tool_result_content(ToolBlockSource::PolicyDeny, "r\"q"),
            R"({"kind":"tool_blocked","reason":"r\"q","source":"policy_deny"})");

  struct Case {
    const char* name;
    ToolResult result;
    bool deny;
  };
  // A denial needs the error flag and a text block that begins, after white space, with the exact
  // phrase in its exact case. The phrase split into "Permission" and " denied: x" must not match,
  // so blocks cannot simply be run together, yet an empty block before it does not hide it.
  const Case cases[] = {
      {"error text", ToolResult::error("Permission denied: no"), true},
      {"exactly the prefix", ToolResult::error("Permission denied:"), true},
      {"after white space", ToolResult::error("\n  Permission denied: no"), true},
      {"not an error", ToolResult::text("Permission denied: no"), false},
      {"other text", ToolResult::error("permission denied: no"), false},
      {"joined blocks",
       {{ToolContent::image("x", "image/png"), ToolContent::text("Permission"),
         ToolContent::text(" denied: x")},
        true},
       false},
      {"second block after an empty first",
       {{ToolContent::text(""), ToolContent::text("Permission denied: x")}, true},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_explicit_human_deny_result(c.result), c.deny) << c.name;
  }
}

// How many of the recorded events are of kind `Event`.
template <class Event>
std::size_t count_events(const Recorder& recorder) {
  // std::count_if returns a signed difference; the cast lets the result be compared with the
  // unsigned call counts.
  return static_cast<std::size_t>(
      std::count_if(recorder.events.begin(), recorder.events.end(),
                    [](const AgentEvent& e) { return std::holds_alternative<Event>(e.value); }));
}

// Runs calls through execute_tools_concurrently with a recorder.
struct ToolsFixture {
  // Must stay declared before sink: members are initialised in this order, and the sink is built
  // from the recorder's callback.
  Recorder recorder;
  EventSink sink{recorder.callback()};
  // Can be stopped before run or from inside a running tool, since the token in the context shares
  // its state.
  std::stop_source cancel;
  ToolMap tools;
  std::vector<PreToolHook> pre;
  std::vector<PostToolHook> post;

  // The context is built at the time of the call, so later changes to the fixture's sink or stop
  // source object are not what a test should rely on; the calls are held by value until the runner
  // returns.
  std::vector<ToolOutcome> run(std::vector<tools::ToolCall> calls) {
    const ToolExecutionContext context{tools, cancel.get_token(), sink, pre, post};
    return execute_tools_concurrently(calls, context);
  }
};

TEST(ExecuteTools, HooksReplaceArgumentsAndRewriteResults) {
  ToolsFixture f;
  // Echoing the arguments makes the result text show which ones the tool was given.
  f.tools["echo"] = tool("echo", [](const json& args, const tools::ToolContext&) {
    return ToolResult::text(args.dump());
  });
  std::vector<tools::ToolCall> seen;
  // Hooks can run on a worker thread, so they lock before touching the shared list; the test reads
  // it only after run has returned.
  std::mutex mu;
  f.pre = {[&](tools::ToolCall call) {
             std::lock_guard guard(mu);
             seen.push_back(call);
             PreToolUseResult r;
             r.updated_input = json{{"by", "first"}};
             return r;
           },
           [&](tools::ToolCall call) {
             std::lock_guard guard(mu);
             seen.push_back(call);
             // A result without updated_input leaves the first hook's replacement in force.
             return PreToolUseResult{};
           }};
  // Post hooks form a chain: each gets the result the one before returned. The first also appends
  // the arguments it was given, which shows that it sees the replaced ones.
  f.post = {[](tools::ToolCall call, ToolResult result) {
              result.content.push_back(ToolContent::text("+" + call.arguments.dump()));
              return result;
            },
            [](tools::ToolCall, ToolResult result) {
              result.content.push_back(ToolContent::text("+second"));
              return result;
            }};

  auto outcomes = f.run({{"c1", "echo", {{"by", "model"}}}});

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].continue_run);
  // Both hooks saw the model's arguments; the tool ran with the first hook's.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].arguments, json({{"by", "model"}}));
  // The start event carries {"by":"first"}, so it can only be sent once the pre hooks have settled
  // the arguments.
  EXPECT_THAT(f.recorder.lines(),
              ElementsAre("ToolStart c1 echo {\"by\":\"first\"}", "ToolEnd c1 ok"));
  EXPECT_EQ(content_of(outcomes[0].block),
            (ai::ToolResultContent::Blocks{text(R"({"by":"first"})"), text(R"(+{"by":"first"})"),
                                           text("+second")}));
}

// Three hooks in a row replace the arguments, block, and count. The block must win over the
// replacement, keep the third hook from being called and keep the tool from starting.
TEST(ExecuteTools, FirstBlockingHookStopsTheSequence) {
  ToolsFixture f;
  f.tools["echo"] = ok_tool("echo");
  int later_calls = 0;
  f.pre = {[](tools::ToolCall) {
             PreToolUseResult r;
             r.updated_input = json{{"x", 1}};
             return r;
           },
           [](tools::ToolCall) {
             PreToolUseResult r;
             // Neither reason nor source is set, so the fallback "blocked by hook" appears, with
             // "-" as the source in the recorded line and null in the JSON.
             r.blocked = true;
             return r;
           },
           [&later_calls](tools::ToolCall) {
             ++later_calls;
             return PreToolUseResult{};
           }};

  auto outcomes = f.run({{"c1", "echo", {{"x", 0}}}});

  // A block is the outcome that ends the run; unknown tools, aborted calls and exceptions leave
  // continue_run true in the other tests.
  EXPECT_FALSE(outcomes[0].continue_run);
  EXPECT_EQ(later_calls, 0);
  EXPECT_THAT(f.recorder.lines(), ElementsAre("ToolBlocked c1 blocked by hook -"));
  const auto& event = std::get<AgentEvent::ToolBlocked>(f.recorder.events[0].value);
  // The event reports the model's own input, x = 0, not the x = 1 that the first hook put in its
  // place.
  EXPECT_EQ(event.input, json({{"x", 0}}));
  EXPECT_EQ(content_of(outcomes[0].block),
            ai::ToolResultContent::Blocks{
                text(R"({"kind":"tool_blocked","reason":"blocked by hook","source":null})")});
}

TEST(ExecuteTools, OutcomesComeInCallOrderAndCancelledCallsAreAborted) {
  ToolsFixture f;
  f.tools["slow"] = tool("slow", [](const json&, const tools::ToolContext&) {
    // The delay lets "fast" finish first when both run side by side, so a list filled in finishing
    // order would come out as b, a and fail the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return ToolResult::text("slow");
  });
  f.tools["fast"] =
      tool("fast", [](const json&, const tools::ToolContext&) { return ToolResult::text("fast"); });
  auto outcomes = f.run({{"a", "slow", json::object()},
                         {"b", "fast", json::object()},
                         {"c", "missing", json::object()}});
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(content_of(outcomes[0].block), ai::ToolResultContent::Blocks{text("slow")});
  EXPECT_EQ(content_of(outcomes[1].block), ai::ToolResultContent::Blocks{text("fast")});
  // An unknown tool still fills its own slot with a result, so the outcomes keep matching the
  // calls by index.
  EXPECT_EQ(content_of(outcomes[2].block),
            ai::ToolResultContent::Blocks{text("Unknown tool: missing")});
  EXPECT_TRUE(outcomes[2].continue_run);

  // A new fixture is needed because a stop request cannot be taken back and the recorder has to
  // start empty for the last check.
  ToolsFixture cancelled;
  cancelled.tools["fast"] = ok_tool("fast");
  int hook_calls = 0;
  cancelled.pre = {[&hook_calls](tools::ToolCall) {
    ++hook_calls;
    return PreToolUseResult{};
  }};
  // Stopping before run means that the call gets its error result without any hook, tool or event
  // being reached.
  cancelled.cancel.request_stop();
  auto aborted = cancelled.run({{"a", "fast", json::object()}});
  EXPECT_EQ(content_of(aborted[0].block), ai::ToolResultContent::Blocks{text("Aborted")});
  EXPECT_TRUE(std::get<ai::UserContentBlock::ToolResult>(aborted[0].block.value).is_error);
  EXPECT_TRUE(aborted[0].continue_run);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_TRUE(cancelled.recorder.events.empty());
}

// A tool that holds every call until `expected` calls run at the same time,
// and records the most it saw at once and the threads calls ran on. Holding
// them proves that as many as expected do run together; the threads show
// that no more were set going (a thread per call would show one per call).
struct Gate {
  // Guards the fields below while calls are in the tool; waiting on cv releases it so that further
  // calls can enter.
  std::mutex mu;
  std::condition_variable cv;
  // Must not exceed what the runner can have going at once, or the gate never opens and the held
  // calls wait out the time limit.
  std::size_t expected = 0;
  std::size_t running = 0;
  std::size_t most = 0;
  std::set<std::thread::id> threads;
  // Never goes back to false, so calls that arrive after the opening pass straight through. A gate
  // therefore serves one run only.
  bool open = false;
  bool stuck = false;  // the expected number never ran together
  // Runs once, with mu held, so it must not enter the gate again: std::mutex is not recursive.
  std::function<void()> on_open;

  // The tool keeps a plain pointer to this gate, so the gate has to outlive every call made
  // through it.
  std::shared_ptr<FakeTool> tool() {
    return fakes::tool("gated", [this](const json& args, const tools::ToolContext&) {
      std::unique_lock lock(mu);
      // The call counts itself before the maximum is taken, so a single call gives 1 and not 0.
      most = std::max(most, ++running);
      threads.insert(std::this_thread::get_id());
      if (running >= expected && !open) {
        open = true;
        // Comes before the notify and under the lock, so no held call can return and free its slot
        // until the callback is done. The cancellation test depends on this order.
        if (on_open) on_open();
        cv.notify_all();
      }
      // Only a broken runner leaves the gate shut; the limit keeps a
      // failing test from hanging, no slow machine comes near it.
      if (!cv.wait_for(lock, std::chrono::minutes(2), [this] { return open; })) stuck = true;
      --running;
      // Returning the call's own index lets a test match each outcome to its call.
      return ToolResult::text(args.at("i").dump());
    });
  }
};

// Call i gets the id "c" plus i and the argument {"i": i}. The tool must be registered under
// "gated" for these calls to find it.
std::vector<tools::ToolCall> gated_calls(std::size_t count) {
  std::vector<tools::ToolCall> calls;
  for (std::size_t i = 0; i < count; ++i) {
    calls.push_back({"c" + std::to_string(i), "gated", {{"i", i}}});
  }
  return calls;
}

TEST(ExecuteTools, RunsAtMostTheLimitAtOnceAndEveryCallInOrder) {
  constexpr std::size_t kLimit = kMaxConcurrentToolCalls;
  struct Case {
    const char* name;
    std::size_t calls;
    // The smaller of the number of calls and the limit: 5 calls give 5, and kLimit + 1 calls give
    // kLimit.
    std::size_t at_once;
  } cases[] = {
      {"one call", 1, 1},
      {"fewer than the limit all run together", 5, 5},
      {"exactly the limit", kLimit, kLimit},
      {"one more than the limit waits", kLimit + 1, kLimit},
      {"many more than the limit", 4 * kLimit + 3, kLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsFixture f;
    // Made anew for each case, since an opened gate stays open and its maximum and thread set only
    // grow.
    Gate gate;
    gate.expected = c.at_once;
    f.tools["gated"] = gate.tool();

    auto outcomes = f.run(gated_calls(c.calls));

    EXPECT_FALSE(gate.stuck);
    // The gate opening shows that at least at_once calls ran together; this equality shows that
    // there were never more.
    EXPECT_EQ(gate.most, c.at_once);
    // Even 4 * kLimit + 3 calls must use only kLimit threads, so threads have to take further
    // calls when one is done.
    EXPECT_EQ(gate.threads.size(), c.at_once);
    ASSERT_EQ(outcomes.size(), c.calls);
    for (std::size_t i = 0; i < c.calls; ++i) {
      EXPECT_EQ(content_of(outcomes[i].block),
                ai::ToolResultContent::Blocks{text(std::to_string(i))});
    }
    EXPECT_EQ(count_events<AgentEvent::ToolStart>(f.recorder), c.calls);
    EXPECT_EQ(count_events<AgentEvent::ToolEnd>(f.recorder), c.calls);
    EXPECT_EQ(f.recorder.overlaps, 0);
  }
}

// Calls still waiting for a free slot when the run is cancelled do not run.
TEST(ExecuteTools, CallsWaitingWhenTheRunIsCancelledAreAborted) {
  ToolsFixture f;
  Gate gate;
  gate.expected = kMaxConcurrentToolCalls;
  // The stop comes when all slots are taken and no held call can yet return, so exactly two calls
  // are still waiting at that moment, whatever the machine's speed.
  gate.on_open = [&f] { f.cancel.request_stop(); };
  f.tools["gated"] = gate.tool();

  auto outcomes = f.run(gated_calls(kMaxConcurrentToolCalls + 2));

  EXPECT_FALSE(gate.stuck);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Calls that had started finish with their own index despite the stop; the last two, at the
    // limit and one past it, get "Aborted".
    const std::string expected = i < kMaxConcurrentToolCalls ? std::to_string(i) : "Aborted";
    EXPECT_EQ(content_of(outcomes[i].block), ai::ToolResultContent::Blocks{text(expected)}) << i;
  }
  // Aborted calls must not send a start event either.
  EXPECT_EQ(count_events<AgentEvent::ToolStart>(f.recorder), kMaxConcurrentToolCalls);
}

// A tool or hook that throws gives its call an error result on the call's
// own thread; the process, the other calls and the run go on.
TEST(ExecuteTools, ThrowingToolsAndHooksBecomeErrorResults) {
  // With the path given as the number 5, get<std::string>() throws the JSON library's type_error;
  // no test code throws it explicitly.
  const auto reads_path = [](const json& args, const tools::ToolContext&) {
    return ToolResult::text(args.at("path").get<std::string>());
  };
  const PreToolHook throwing_pre = [](tools::ToolCall) -> PreToolUseResult {
    throw std::runtime_error("policy file unreadable");
  };
  const PostToolHook throwing_post = [](tools::ToolCall, ToolResult) -> ToolResult {
    throw std::runtime_error("redaction failed");
  };
  // Placed after the throwing hook, its mark shows that the chain goes on with the error result in
  // place of the tool's "fine".
  const PostToolHook marking_post = [](tools::ToolCall, ToolResult result) {
    result.content.push_back(ToolContent::text("+seen"));
    return result;
  };
  struct Case {
    const char* name;
    FakeTool::Behaviour behaviour;
    std::vector<PreToolHook> pre;
    std::vector<PostToolHook> post;
    std::vector<std::string> texts;  // of the failing call's block
    // Empty for the throwing pre hook, as the call fails before it starts. When a post hook
    // throws, the end event says error although the tool itself succeeded, so that event has to
    // wait for the post hooks.
    std::vector<std::string> events;
  } cases[] = {
      {"tool reads a number as a string",
       reads_path,
       {},
       {},
       {"Tool execution failed: [json.exception.type_error.302] type must be string, but is "
        "number"},
       {"ToolStart c1 read_path {\"path\":5}", "ToolEnd c1 error"}},
      {"tool throws something that is no exception",
       [](const json&, const tools::ToolContext&) -> ToolResult { throw 42; },
       {},
       {},
       {"Tool execution failed: unknown exception"},
       {"ToolStart c1 read_path {\"path\":5}", "ToolEnd c1 error"}},
      {"pre-tool hook throws: the tool does not run",
       [](const json&, const tools::ToolContext&) -> ToolResult {
         // Reports a failure if the tool is reached: a pre hook that throws must stop its call,
         // not count as consent.
         ADD_FAILURE() << "ran without its checks";
         return ToolResult::text("ran");
       },
       {throwing_pre},
       {},
       {"Tool execution failed: policy file unreadable"},
       {}},
      {"post-tool hook throws: later hooks see the failure",
       [](const json&, const tools::ToolContext&) { return ToolResult::text("fine"); },
       {},
       {throwing_post, marking_post},
       {"Tool execution failed: redaction failed", "+seen"},
       {"ToolStart c1 read_path {\"path\":5}", "ToolEnd c1 error"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsFixture f;
    f.tools["read_path"] = tool("read_path", c.behaviour);
    f.tools["echo"] = ok_tool("echo");
    f.pre = c.pre;
    f.post = c.post;
    auto outcomes = f.run({{"c1", "read_path", {{"path", 5}}}});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].continue_run);
    const auto& result = std::get<ai::UserContentBlock::ToolResult>(outcomes[0].block.value);
    EXPECT_TRUE(result.is_error);
    ai::ToolResultContent::Blocks expected;
    // Each text is a block of its own, so "+seen" is expected as a second block and not joined to
    // the failure message.
    for (const std::string& t : c.texts) expected.push_back(text(t));
    EXPECT_EQ(content_of(outcomes[0].block), expected);
    EXPECT_EQ(f.recorder.lines(), c.events);
  }

  // Beside a throwing call, the others of the turn finish as usual.
  ToolsFixture f;
  f.tools["read_path"] = tool("read_path", reads_path);
  f.tools["echo"] = ok_tool("echo");
  auto outcomes = f.run({{"c1", "read_path", {{"path", 5}}}, {"c2", "echo", json::object()}});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(content_of(outcomes[1].block), ai::ToolResultContent::Blocks{text("ok")});
}

}  // namespace tool_execution_test
}  // namespace tessaron::agent
