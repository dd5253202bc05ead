/*
 * Exercises tools that run in a connected host: a declaration becomes a tool, its call goes out as
 * a "tool.execute" line on an output channel, and the host answers through tool.update and
 * tool.respond. A call blocks its thread until a result, a cancellation or a throwing callback
 * ends it, so the tests make calls on a jthread and play the host themselves. The broker holds one
 * pending entry per open call, keyed by "toolrpc-N". Reading the execute line first tells a test
 * that the entry exists; joining the thread makes the captured results readable.
 */
#include "core/chat/client_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace tessaron::core::chat {
namespace chat_client_tools_test {

using nlohmann::json;

TEST(ClientToolDeclarations, Rows) {
  OutputChannel channel;
  ToolRpcBroker broker(channel.sender());
  const json kDefault{{"properties", json::object()}, {"type", "object"}};
  struct Row {
    json declaration;
    json schema;  // the expected tool_to_schema
  };
  // Fields of the wrong type fall back rather than fail: in row "b" a description of 3 becomes ""
  // and the string "true" leaves deferred false. An explicit null input_schema still wins over
  // parameters, which row "c" shows is used when input_schema is absent. An empty prompt_snippet
  // is kept, but guidelines vanish when no strings remain, as with {1, 2} in row "d".
  const std::vector<Row> rows = {
      {{{"name", "a"}},
       {{"name", "a"},
        {"description", ""},
        {"input_schema", kDefault},
        {"deferred", false},
        {"tags", json::array()}}},
      {{{"name", "b"},
        {"description", 3},
        {"input_schema", nullptr},
        {"parameters", {{"x", 1}}},
        {"deferred", "true"},
        {"tags", "t"},
        {"prompt_snippet", ""},
        {"prompt_guidelines", json::array()}},
       {{"name", "b"},
        {"description", ""},
        {"input_schema", nullptr},
        {"deferred", false},
        {"tags", json::array()},
        {"prompt_snippet", ""}}},
      {{{"name", "c"},
        {"description", "d"},
        {"parameters", {{"x", 1}}},
        {"deferred", true},
        {"tags", {"t1", 2, "t2"}},
        {"prompt_snippet", 5},
        {"prompt_guidelines", {1, "g", nullptr}}},
       {{"name", "c"},
        {"description", "d"},
        {"input_schema", {{"x", 1}}},
        {"deferred", true},
        {"tags", {"t1", "t2"}},
        {"prompt_guidelines", {"g"}}}},
      {{{"name", "d"}, {"prompt_guidelines", {1, 2}}},
       {{"name", "d"},
        {"description", ""},
        {"input_schema", kDefault},
        {"deferred", false},
        {"tags", json::array()}}},
  };
  for (const Row& row : rows) {
    auto tool = build_bridge_rpc_tool(row.declaration, "7", broker);
    ASSERT_TRUE(tool) << row.declaration;
    EXPECT_EQ(tools::tool_to_schema(*tool), row.schema);
  }
  // The name is the one field without a fallback: a number, a missing key or a declaration that is
  // no object gives no tool at all.
  EXPECT_FALSE(build_bridge_rpc_tool({{"name", 5}}, "7", broker));
  EXPECT_FALSE(build_bridge_rpc_tool({{"description", "x"}}, "7", broker));
  EXPECT_FALSE(build_bridge_rpc_tool(json::array(), "7", broker));
}

base::Request rpc(const char* method, std::optional<json> params) {
  return base::Request{"r", method, std::move(params)};
}
// The extra pair of braces around the text block makes "content" an array holding one object;
// without it, "content" would be the object itself.
json respond_params(const std::string& id, const std::string& text) {
  return {{"request_id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
}

// A host on the output channel: answers what the test tells it.
class Host {
 public:
  Host() : broker_(channel_.sender()) {}
  ToolRpcBroker& broker() { return broker_; }
  OutputChannel& channel() { return channel_; }
  // The next line; null when none comes before the liveness guard (every
  // caller expects one, so only a hang waits that long).
  json next_line() {
    // Declared before the timer so that it outlives it: leaving the function stops and joins the
    // timer first. A line that arrives early therefore also ends the timer's wait through its own
    // token, and the guard delays nobody.
    std::stop_source stop;
    std::jthread timer([&stop](std::stop_token t) {
      tessaron::test::eventually([&t] { return t.stop_requested(); });
      stop.request_stop();
    });
    std::optional<std::string> line = channel_.receive(stop.get_token());
    return line ? json::parse(*line) : json();
  }

 private:
  // Must stay ahead of broker_: members are built in declaration order, and the broker takes its
  // sender from this channel.
  OutputChannel channel_;
  ToolRpcBroker broker_;
};

TEST(ToolRpcBroker, UpdatesThenRespondAndIdsAcrossRuns) {
  Host host;
  auto tool = build_bridge_rpc_tool({{"name", "lookup"}}, "7", host.broker());
  // Same broker, but no run id. Numbering belongs to the broker and not to the tool or run, so the
  // second call is toolrpc-2, and its line carries a null "id".
  auto other_run = build_bridge_rpc_tool({{"name", "lookup"}}, std::nullopt, host.broker());

  for (int run = 1; run <= 2; ++run) {
    const auto& t = run == 1 ? tool : other_run;
    std::vector<tools::ToolResult> updates;
    std::optional<tools::ToolResult> result;
    // Declared after the variables it writes, so an early exit from the scope joins the thread
    // before they are destroyed.
    std::jthread call([&] {
      tools::ToolContext context{std::nullopt,
                                 [&updates](tools::ToolResult r) { updates.push_back(r); }};
      result = t->execute({{"q", run}}, context);
    });
    // Waiting for the line comes before any answer, because an update or respond for an id not yet
    // registered would be refused as unknown.
    const json line = host.next_line();
    const std::string id = "toolrpc-" + std::to_string(run);
    EXPECT_EQ(line,
              (json{{"data", {{"name", "lookup"}, {"params", {{"q", run}}}, {"request_id", id}}},
                    {"event", "tool.execute"},
                    {"id", run == 1 ? json("7") : json(nullptr)}}));
    EXPECT_EQ(
        handle_tool_update(rpc("tool.update", respond_params(id, "u")), host.broker()).to_line(),
        R"({"id":"r","result":"ok"})");
    EXPECT_EQ(handle_tool_respond(rpc("tool.respond", respond_params(id, "done")), host.broker())
                  .to_line(),
              R"({"id":"r","result":"ok"})");
    call.join();
    EXPECT_EQ(result, tools::ToolResult::text("done"));
    EXPECT_LE(updates.size(), 1u);  // an update still queued behind the result is dropped
    // Once the call has returned its id is forgotten, so a late respond and a late update both get
    // the unknown-id error instead of reaching a later call.
    for (const char* method : {"tool.respond", "tool.update"}) {
      base::Request again = rpc(method, respond_params(id, "late"));
      base::Response answer = std::string(method) == "tool.update"
                                  ? handle_tool_update(again, host.broker())
                                  : handle_tool_respond(again, host.broker());
      EXPECT_EQ(
          answer.to_line(),
          R"({"id":"r","error":{"code":-2,"message":"unknown tool RPC request: )" + id + R"("}})");
    }
  }
  EXPECT_EQ(host.broker().pending_count(), 0u);
}

TEST(ToolRpcBroker, UpdatesReachTheCallbackInOrder) {
  Host host;
  std::vector<std::string> seen;
  std::optional<tools::ToolResult> result;
  std::jthread call([&] {
    tools::ToolContext context{
        std::nullopt, [&seen](tools::ToolResult r) {
          seen.push_back(std::get<tools::ToolContent::Text>(r.content[0].value).text);
        }};
    // Goes to the broker directly, without a tool around it. As the first request of a fresh
    // broker it is toolrpc-1, which the updates below rely on.
    result = host.broker().request("7", "t", json::object(), context);
  });
  host.next_line();
  for (const char* text : {"a", "b", "c"})
    host.broker().update("toolrpc-1", tools::ToolResult::text(text));
  // The final result right behind them: the call still hands every update
  // over before it returns (`seen` is read only after the join).
  host.broker().respond("toolrpc-1", tools::ToolResult::error("x"));
  call.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result, tools::ToolResult::error("x"));
}

TEST(ToolRpcBroker, MethodErrorRows) {
  Host host;
  // One open call stays in the background through every row, so the table can show that a
  // malformed message neither finishes nor drops it. The default context has no callback and no
  // way to cancel.
  std::jthread call([&] { host.broker().request("7", "t", json::object(), {}); });
  host.next_line();
  struct Row {
    std::optional<json> params;
    std::string update_message;
    std::string respond_message;
  };
  // The checks run in order: params present, then well formed, then id known. A message naming the
  // live toolrpc-1 without a valid result is thus "invalid", while toolrpc-9 with an empty content
  // array passes the shape check and fails only on the id.
  const std::vector<Row> rows = {
      {std::nullopt, "missing params", "missing params"},
      {json(nullptr), "missing params", "missing params"},
      {json::array(), "invalid tool.update params", "invalid tool.respond params"},
      {json{{"request_id", 1}, {"result", {{"content", json::array()}}}},
       "invalid tool.update params", "invalid tool.respond params"},
      {json{{"request_id", "toolrpc-1"}}, "invalid tool.update params",
       "invalid tool.respond params"},
      {json{{"request_id", "toolrpc-1"}, {"result", {{"content", {{{"type", "video"}}}}}}},
       "invalid tool.update params", "invalid tool.respond params"},
      {json{{"request_id", "toolrpc-9"}, {"result", {{"content", json::array()}}}},
       "unknown tool RPC request: toolrpc-9", "unknown tool RPC request: toolrpc-9"},
  };
  for (const Row& row : rows) {
    base::Response update = handle_tool_update(rpc("tool.update", row.params), host.broker());
    base::Response respond = handle_tool_respond(rpc("tool.respond", row.params), host.broker());
    ASSERT_TRUE(update.error && respond.error);
    EXPECT_EQ(update.error->code, -2);
    EXPECT_EQ(update.error->message, row.update_message);
    EXPECT_EQ(respond.error->code, -2);
    EXPECT_EQ(respond.error->message, row.respond_message);
    EXPECT_EQ(host.broker().pending_count(), 1u);  // nothing changed
  }
  // Releases the blocked call; without an answer the jthread's destructor would wait for it
  // forever.
  host.broker().respond("toolrpc-1", tools::ToolResult::text(""));
}

TEST(ToolRpcBroker, CancellationSendsToolCancelAndForgetsTheCall) {
  Host host;
  std::stop_source stop;
  std::optional<tools::ToolResult> result;
  std::jthread call([&] {
    result = host.broker().request(std::nullopt, "t", json::object(), {stop.get_token(), {}});
  });
  EXPECT_EQ(host.next_line()["event"], "tool.execute");
  // Stopping only after the execute line was read fixes the order of the two lines the host sees.
  stop.request_stop();
  EXPECT_EQ(
      host.next_line(),
      (json{{"data", {{"request_id", "toolrpc-1"}}}, {"event", "tool.cancel"}, {"id", nullptr}}));
  call.join();
  EXPECT_EQ(result, tools::ToolResult::error("Tool execution cancelled"));
  // False tells the answering side that nobody was waiting: cancellation has already removed the
  // entry.
  EXPECT_FALSE(host.broker().respond("toolrpc-1", tools::ToolResult::text("late")));
  EXPECT_EQ(host.broker().pending_count(), 0u);
}

TEST(ToolRpcBroker, ClosedOutputStillCompletesOnRespond) {
  auto channel = std::make_unique<OutputChannel>();
  ToolRpcBroker broker(channel->sender());
  channel.reset();  // the writer has gone: every line is refused
  std::optional<tools::ToolResult> result;
  std::jthread call([&] { result = broker.request("7", "t", json::object(), {}); });
  // No line can arrive as a signal here, so the test polls the pending count to learn that the
  // call is registered before it answers.
  EXPECT_TRUE(tessaron::test::eventually([&] { return broker.pending_count() != 0; }));
  EXPECT_TRUE(broker.respond("toolrpc-1", tools::ToolResult::text("ok")));
  call.join();
  EXPECT_EQ(result, tools::ToolResult::text("ok"));
}

TEST(ToolRpcBroker, ThrowingUpdateCallbackLeavesNoEntry) {
  Host host;
  std::atomic<bool> threw{false};
  std::jthread call([&] {
    tools::ToolContext context{std::nullopt,
                               [](tools::ToolResult) { throw std::runtime_error("callback"); }};
    // The callback's exception comes out of request() on the calling thread. Uncaught there, it
    // would leave the thread function and terminate the process.
    try {
      host.broker().request("7", "t", json::object(), context);
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  host.next_line();
  // No respond follows: the throw alone has to end the call and clear its entry, or the join below
  // would hang.
  host.broker().update("toolrpc-1", tools::ToolResult::text("u"));
  call.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(host.broker().pending_count(), 0u);
}

// A host that answers the instant it reads "tool.execute" never meets an
// unknown id: the call is registered before its line goes out.
TEST(ToolRpcBroker, InstantAnswersAreNeverUnknown) {
  OutputChannel channel;
  ToolRpcBroker broker(channel.sender());
  std::atomic<int> unknown{0};
  // Sends each id back as the result text, so a caller can tell a real answer by its prefix. The
  // loop ends when the jthread's destructor requests a stop and receive() returns nothing.
  std::jthread host([&](std::stop_token stop) {
    while (std::optional<std::string> line = channel.receive(stop)) {
      const json parsed = json::parse(*line);
      const std::string id = parsed["data"]["request_id"];
      base::Response r = handle_tool_respond(rpc("tool.respond", respond_params(id, id)), broker);
      if (r.error) ++unknown;
    }
  });
  constexpr int kCalls = 1000;
  std::vector<std::jthread> callers;
  std::atomic<int> mismatched{0};
  // Four threads of 250 calls each make up the 1000, all sharing one broker and one channel.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls / 4; ++i) {
        tools::ToolResult r = broker.request("7", "t", json::object(), {});
        const auto& text = std::get<tools::ToolContent::Text>(r.content.at(0).value).text;
        if (!text.starts_with("toolrpc-")) ++mismatched;
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final when read. The host thread must
  // still be running at this point, since the callers need its answers to finish.
  callers.clear();
  EXPECT_EQ(unknown.load(), 0);
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_EQ(broker.pending_count(), 0u);
}

TEST(ToolRpcBroker, CancellationRacingARespondEndsEitherWay) {
  // A fresh broker each round restarts the numbering, so the id is toolrpc-1 in all 200 races.
  for (int round = 0; round < 200; ++round) {
    OutputChannel channel;
    ToolRpcBroker broker(channel.sender());
    std::stop_source stop;
    std::optional<tools::ToolResult> result;
    std::jthread call([&] {
      result = broker.request("7", "t", json::object(), {stop.get_token(), {}});
    });
    ASSERT_TRUE(channel.receive());
    std::jthread canceller([&] { stop.request_stop(); });
    const bool answered = broker.respond("toolrpc-1", tools::ToolResult::text("ok"));
    call.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result == tools::ToolResult::text("ok") ||
                *result == tools::ToolResult::error("Tool execution cancelled"));
    // A refused respond proves that cancellation won, so the result must be the cancelled one. An
    // accepted respond proves less, and either result passes the check above.
    if (!answered) {
      EXPECT_EQ(*result, tools::ToolResult::error("Tool execution cancelled"));
    }
    EXPECT_EQ(broker.pending_count(), 0u);
  }
}

}  // namespace chat_client_tools_test
}  // namespace tessaron::core::chat
