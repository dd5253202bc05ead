/*
 * Fixes the contract of the Tool interface and the JSON forms of its schema and results. Small
 * fake tools stand in for real ones: two differ in how many optional members they override, one
 * blocks until it is released or cancelled, and one reports progress. The blocking tool
 * coordinates with the test thread through a mutex and a condition variable, so the cancellation
 * tests need no sleeps. The concurrency test calls one shared tool from many threads and relies on
 * each call keeping its state to itself.
 */
#include "tools/tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tools/tool_result.h"

namespace tessaron::tools {

// Readable failures: the JSON form instead of raw bytes.
void PrintTo(const ToolResult& result, std::ostream* out) { *out << to_json(result).dump(); }

namespace tool_test {

using nlohmann::json;

// Overrides only what a tool must provide.
class MinimalTool : public Tool {
 public:
  std::string name() const override { return "minimal"; }
  std::string description() const override { return "does little"; }
  json parameters() const override { return {{"type", "object"}}; }
  ToolResult execute(const json&, const ToolContext&) const override {
    return ToolResult::text("ok");
  }
};

// Overrides the optional members as well. The guidelines are passed in because an absent list and
// an empty one must lead to different schemas.
class FullTool : public MinimalTool {
 public:
  explicit FullTool(std::optional<std::vector<std::string>> guidelines)
      : guidelines_(std::move(guidelines)) {}
  bool deferred() const override { return true; }
  std::vector<std::string> tags() const override { return {"fs", "read"}; }
  std::optional<std::string> prompt_snippet() const override { return "reads files"; }
  std::optional<std::vector<std::string>> prompt_guidelines() const override { return guidelines_; }

 private:
  std::optional<std::vector<std::string>> guidelines_;
};

TEST(ToolToSchema, DefaultsGiveNoPromptKeysAndEmptyTags) {
  MinimalTool tool;
  json schema = tool_to_schema(tool);
  // Comparing parsed values leaves key order and spacing out of this check.
  EXPECT_EQ(schema, json::parse(R"({"deferred": false, "description": "does little",
      "input_schema": {"type": "object"}, "name": "minimal", "tags": []})"));
  EXPECT_FALSE(schema.contains("prompt_snippet"));
  EXPECT_FALSE(schema.contains("prompt_guidelines"));
}

TEST(ToolToSchema, OptionalMembersWhenPresent) {
  struct Case {
    const char* label;
    std::optional<std::vector<std::string>> guidelines;
    const char* expected;
  };
  // An empty guideline list is still written as [], while nullopt leaves the key out. The expected
  // strings list the keys in sorted order because they are compared with dump().
  const Case cases[] = {
      {"two guidelines", std::vector<std::string>{"a", "b"},
       R"({"deferred":true,"description":"does little","input_schema":{"type":"object"},)"
       R"("name":"minimal","prompt_guidelines":["a","b"],"prompt_snippet":"reads files",)"
       R"("tags":["fs","read"]})"},
      {"present but empty guidelines", std::vector<std::string>{},
       R"({"deferred":true,"description":"does little","input_schema":{"type":"object"},)"
       R"("name":"minimal","prompt_guidelines":[],"prompt_snippet":"reads files",)"
       R"("tags":["fs","read"]})"},
      {"absent guidelines", std::nullopt,
       R"({"deferred":true,"description":"does little","input_schema":{"type":"object"},)"
       R"("name":"minimal","prompt_snippet":"reads files","tags":["fs","read"]})"},
  };
  for (const auto& c : cases) {
    FullTool tool(c.guidelines);
    EXPECT_EQ(tool_to_schema(tool).dump(), c.expected) << c.label;
  }
}

TEST(ToolResultJson, WritesBothKeysWithSortedBlockKeys) {
  struct Case {
    const char* label;
    ToolResult result;
    const char* expected;
  };
  // A default ToolResult has no blocks and is not an error. Empty text is different: it still
  // produces one block, whose text is "".
  const Case cases[] = {
      {"error", ToolResult::error("x"),
       R"({"content":[{"text":"x","type":"text"}],"is_error":true})"},
      {"empty text keeps its block", ToolResult::text(""),
       R"({"content":[{"text":"","type":"text"}],"is_error":false})"},
      {"no blocks", ToolResult{}, R"({"content":[],"is_error":false})"},
      {"image then text",
       ToolResult{{ToolContent::image("AAAA", "image/png"), ToolContent::text("t")}, false},
       R"({"content":[{"data":"AAAA","media_type":"image/png","type":"image"},)"
       R"({"text":"t","type":"text"}],"is_error":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.result).dump(), c.expected) << c.label;
}

TEST(ToolResultJson, ReadsHostAnswers) {
  struct Case {
    const char* label;
    const char* input;
    std::optional<ToolResult> expected;  // nullopt: the read fails with `error`
    const char* error;
  };
  // Unknown keys are ignored both at the top and inside blocks, and a missing is_error reads as
  // false. An explicit null is not treated as missing and fails. Required keys are reported by
  // name when absent, and a value of the wrong type is quoted in the message.
  const Case cases[] = {
      {"empty content", R"({"content": []})", ToolResult{}, ""},
      {"unknown keys ignored", R"({"content": [], "is_error": true, "extra": 1})",
       ToolResult{{}, true}, ""},
      {"blocks with extra keys",
       R"({"content": [{"type": "text", "text": "a", "x": 1},
                       {"media_type": "image/gif", "data": "R0", "type": "image"}]})",
       ToolResult{{ToolContent::text("a"), ToolContent::image("R0", "image/gif")}, false}, ""},
      {"no content", R"({"is_error": true})", std::nullopt, "missing field `content`"},
      {"is_error not a boolean", R"({"content": [], "is_error": "yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {"is_error null", R"({"content": [], "is_error": null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {"not an object", R"([1])", std::nullopt,
       "invalid type: sequence, expected struct ToolResult"},
      {"content not an array", R"({"content": "x"})", std::nullopt,
       "invalid type: string \"x\", expected a sequence"},
      {"image without media_type", R"({"content": [{"type": "image", "data": "AA"}]})",
       std::nullopt, "missing field `media_type`"},
      {"image without data", R"({"content": [{"type": "image", "media_type": "image/png"}]})",
       std::nullopt, "missing field `data`"},
      {"text without text", R"({"content": [{"type": "text"}]})", std::nullopt,
       "missing field `text`"},
      {"text not a string", R"({"content": [{"type": "text", "text": 3}]})", std::nullopt,
       "invalid type: integer `3`, expected a string"},
      {"unknown tag", R"({"content": [{"type": "video", "data": "AA"}]})", std::nullopt,
       "unknown variant `video`, expected `text` or `image`"},
      {"missing tag", R"({"content": [{"text": "a"}]})", std::nullopt, "missing field `type`"},
      {"tag not a string", R"({"content": [{"type": 1}]})", std::nullopt,
       "invalid type: integer `1`, expected variant identifier"},
      {"block not an object", R"({"content": ["a"]})", std::nullopt,
       "invalid type: string \"a\", expected internally tagged enum ToolContent"},
  };
  for (const auto& c : cases) {
    auto read = tool_result_from_json(json::parse(c.input));
    if (c.expected) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which holds a
      // value only when the read succeeded.
      ASSERT_TRUE(read.ok()) << c.label << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(read.ok()) << c.label;
      EXPECT_EQ(read.error(), c.error) << c.label;
    }
  }
}

TEST(ToolResultJson, WrittenResultReadsBack) {
  ToolResult result{{ToolContent::text("a\nb"), ToolContent::image("AA==", "image/webp")}, true};
  // Going through dump() and parse() puts the newline in the text through JSON escaping instead of
  // only passing a json object along.
  auto read = tool_result_from_json(json::parse(to_json(result).dump()));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, result);
}

// Waits until released or cancelled. The wait wakes through a stop callback
// on the caller's token; nothing polls.
class WaitingTool : public Tool {
 public:
  std::string name() const override { return "wait"; }
  std::string description() const override { return "waits"; }
  json parameters() const override { return json::object(); }

  ToolResult execute(const json&, const ToolContext& context) const override {
    // Lives on this call's stack and is written by the stop callback, so it is declared before
    // on_stop and destroyed after it. The destructor of std::stop_callback waits for a callback
    // running on another thread, so none can touch the flag once it is gone.
    bool cancelled = false;
    // Registered before the lock is taken: with a token that is already
    // stopped the callback runs right here, in the constructor.
    std::stop_callback on_stop(context.cancel.value_or(std::stop_token{}), [&] {
      // Setting the flag under the mutex keeps the change from slipping in between the waiter's
      // check of its condition and its going to sleep, which would lose the wake-up.
      std::lock_guard lock(mutex_);
      cancelled = true;
      wake_.notify_all();
    });
    // Declared after on_stop and therefore released before the callback is destroyed. In the
    // opposite order, a callback blocked on this mutex and a destructor waiting for that callback
    // would deadlock.
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Wakes wait_until_waiting, which sleeps on the same condition variable. Because several kinds
    // of waiter share it, the code uses notify_all and each waiter checks its own condition.
    wake_.notify_all();
    wake_.wait(lock, [&] { return cancelled || released_; });
    --waiting_;
    // Cancellation wins when the tool has been released as well.
    if (cancelled) return ToolResult::error("Tool execution cancelled");
    return ToolResult::text("released");
  }

  // Returns once exactly this many calls are blocked. It can take the mutex only after those calls
  // have given it up inside their wait, so a stop or release that follows is sure to find them
  // waiting.
  void wait_until_waiting(int calls) const {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return waiting_ == calls; });
  }

  void release() const {
    std::lock_guard lock(mutex_);
    // Never reset, so later calls on the same tool return at once; a test that needs a blocking
    // call again needs a new tool.
    released_ = true;
    wake_.notify_all();
  }

 private:
  // The members are mutable because execute is const, yet calls must still record that they are
  // waiting. The mutex guards both waiting_ and released_.
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable int waiting_ = 0;
  mutable bool released_ = false;
};

// Guards a test against a call that never returns: fails instead of hanging.
ToolResult finish(WaitingTool& tool, std::future<ToolResult>& call) {
  // The time limit applies only to a failing run. On a timeout the tool is released so that get()
  // can return; otherwise the test would hang there, or in the destructor of the std::async
  // future.
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    tool.release();
  }
  return call.get();
}

TEST(ToolCancellation, StopRequestedDuringWaitGivesErrorResult) {
  WaitingTool tool;
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    return tool.execute(json::object(), ToolContext{stop.get_token(), {}});
  });
  // Without this the stop could arrive before the call is blocked, and the test would cover the
  // already-stopped case instead.
  tool.wait_until_waiting(1);
  stop.request_stop();
  EXPECT_EQ(finish(tool, call), ToolResult::error("Tool execution cancelled"));
}

TEST(ToolCancellation, TokenAlreadyStoppedGivesErrorResult) {
  WaitingTool tool;
  std::stop_source stop;
  stop.request_stop();
  // There is no wait_until_waiting here. The callback sets the flag before the count goes up, so
  // the call raises and lowers the count without giving up the mutex, and a waiter could miss the
  // value 1 and sleep forever.
  auto call = std::async(std::launch::async, [&] {
    return tool.execute(json::object(), ToolContext{stop.get_token(), {}});
  });
  EXPECT_EQ(finish(tool, call), ToolResult::error("Tool execution cancelled"));
}

TEST(ToolCancellation, WithoutTokenOrCallbackRunsToItsOwnEnd) {
  struct Case {
    const char* label;
    std::optional<std::stop_token> token;
  };
  // Outlives the cases, so its token keeps a live stop state that is simply never triggered.
  std::stop_source never_stopped;
  const Case cases[] = {{"absent token", std::nullopt},
                        {"token without stop state", std::stop_token{}},
                        {"token never stopped", never_stopped.get_token()}};
  for (const auto& c : cases) {
    // A new tool for each case, since a released one would no longer block.
    WaitingTool tool;
    auto call = std::async(std::launch::async, [&] {
      return tool.execute(json::object(), ToolContext{c.token, {}});
    });
    tool.wait_until_waiting(1);
    tool.release();
    EXPECT_EQ(finish(tool, call), ToolResult::text("released")) << c.label;
  }
}

// Reports `steps` progress results tagged with the caller's "id", then
// answers with the id. Rejects arguments it cannot use with an error result.
class CountingTool : public Tool {
 public:
  std::string name() const override { return "count"; }
  std::string description() const override { return "counts"; }
  json parameters() const override { return json::object(); }

  ToolResult execute(const json& arguments, const ToolContext& context) const override {
    // The order matters: operator[] on a const json requires the key to exist, so contains is
    // checked first. Only unsigned numbers pass, which is why callers in C++ write 3u; a plain 3
    // would be stored as a signed integer and refused.
    if (!arguments.is_object() || !arguments.contains("id") || !arguments["id"].is_string() ||
        !arguments.contains("steps") || !arguments["steps"].is_number_unsigned()) {
      return ToolResult::error("expected {\"id\": string, \"steps\": unsigned}");
    }
    const auto id = arguments["id"].get<std::string>();
    const auto steps = arguments["steps"].get<unsigned>();
    for (unsigned i = 0; i < steps; ++i)
      context.report(ToolResult::text(id + ":" + std::to_string(i)));
    return ToolResult::text(id);
  }
};

TEST(ToolConcurrency, OneSharedToolManyCallsWithProgress) {
  constexpr int kCalls = 16;
  constexpr unsigned kSteps = 200;
  auto tool = std::make_shared<CountingTool>();
  // Sized before the threads start and never resized while they run. Each thread writes only to
  // the elements at its own index, so no lock is needed.
  std::vector<std::vector<ToolResult>> reports(kCalls);
  std::vector<ToolResult> results(kCalls);
  std::latch start(kCalls);
  {
    // The inner scope joins the threads: the jthread destructors finish before the checks below
    // read the vectors.
    std::vector<std::jthread> threads;
    for (int k = 0; k < kCalls; ++k) {
      // The index is captured by value because the loop variable changes while the threads run.
      threads.emplace_back([&, k] {
        std::shared_ptr<Tool> shared = tool;
        ToolContext context{std::nullopt,
                            [&reports, k](ToolResult r) { reports[k].push_back(std::move(r)); }};
        // Holds each thread until all 16 have arrived, so that the calls overlap as much as
        // possible.
        start.arrive_and_wait();
        results[k] = shared->execute({{"id", "c" + std::to_string(k)}, {"steps", kSteps}}, context);
      });
    }
  }
  for (int k = 0; k < kCalls; ++k) {
    const std::string id = "c" + std::to_string(k);
    EXPECT_EQ(results[k], ToolResult::text(id));
    // Checks the size first so that indexing below stays in bounds. Each list must hold its own id
    // with steps 0 to 199 in order, so a report that reached another call's callback would show
    // up.
    ASSERT_EQ(reports[k].size(), kSteps) << id;
    for (unsigned i = 0; i < kSteps; ++i) {
      EXPECT_EQ(reports[k][i], ToolResult::text(id + ":" + std::to_string(i)));
    }
  }
}

TEST(ToolContext, ReportWithoutCallbackIsNoOp) {
  CountingTool tool;
  // The default context has no callback, so the three reports go nowhere and the answer is
  // unchanged.
  EXPECT_EQ(tool.execute({{"id", "a"}, {"steps", 3u}}, ToolContext{}), ToolResult::text("a"));
}

TEST(ToolCall, CopyIsDeep) {
  ToolCall call{"toolu_1", "read", {{"path", "a.txt"}}};
  ToolCall copy = call;
  // Changes a nested value, which would show through in the original if the copies shared their
  // arguments.
  copy.arguments["path"] = "b.txt";
  copy.name = "write";
  EXPECT_EQ(call.arguments["path"], "a.txt");
  EXPECT_EQ(call.name, "read");
}

}  // namespace tool_test
}  // namespace tessaron::tools
