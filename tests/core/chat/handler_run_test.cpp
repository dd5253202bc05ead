// Whole chats over a loopback model server speaking the Anthropic stream:
// the event lines, the closing lines, the stored turn and the compaction
// record.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/message.h"
#include "base/crypto_library.h"
#include "core/chat/chat_harness.h"

namespace tessaron::core::chat {
namespace chat_handler_run_test {

using nlohmann::json;
using test::ChatHarness;

ai::Message user(std::string text) { return ai::Message::User{ai::UserContent(std::move(text))}; }

// Ends with kEndTurn, so its JSON can be compared whole with a stored text reply.
ai::Message assistant(std::string text) {
  ai::AssistantMessage reply;
  reply.content.push_back(ai::ContentBlock::Text{std::move(text)});
  reply.stop_reason = ai::StopReason::kEndTurn;
  return reply;
}

// Returns the log as JSON, the form in which the event lines carry messages. A failed load is
// recorded as a test failure and gives an empty list, so callers check the size before they index.
std::vector<json> stored(const ChatHarness& h, const std::string& session_id) {
  auto loaded = h.store().load(session_id);
  EXPECT_TRUE(loaded);
  std::vector<json> out;
  if (loaded) {
    for (const ai::Message& m : *loaded) out.push_back(ai::to_json(m));
  }
  return out;
}

// Every line but a final response line is in Python's canonical form; the
// response line has "id" first.
void expect_canonical(const std::vector<std::string>& lines, bool ends_with_response) {
  std::vector<std::string> events = lines;
  if (ends_with_response) {
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with(R"({"id":)")) << events.back();
    events.pop_back();
  }
  EXPECT_TRUE(test::python_canonical(events));
}

// The events of a reply that begins to stream and then stalls.
tessaron::test::Reply stalled_reply() {
  tessaron::test::Reply reply = test::anthropic_reply({{"text", "partial"}});
  std::string& body = reply.pieces[0];
  // Cutting before the block's stop event leaves a reply whose text delta arrives but whose block
  // and message never close.
  body = body.substr(0, body.find("event: content_block_stop"));
  reply.end = tessaron::test::Reply::End::kStall;
  return reply;
}

TEST(ChatRun, PlainReplyToStart) {
  ChatHarness h;
  ASSERT_TRUE(h.store().append_all("s1", {user("earlier"), assistant("before")}));
  h.server.push(test::anthropic_reply({{"text", "hello"}}));
  const auto lines = h.run("agent.start", h.params({{"message", "hi"}}));

  // The trailing "" stands for the response line, which has no "event" key.
  EXPECT_EQ(ChatHarness::events(lines),
            (std::vector<std::string>{"agent_start", "turn_start", "text_delta", "message_complete",
                                      "usage", "turn_end", "agent_end", "done", ""}));
  const std::vector<json> log = stored(h, "s1");
  const std::vector<json> expected = {ai::to_json(user("earlier")),
                                      ai::to_json(assistant("before")), ai::to_json(user("hi")),
                                      json::parse(lines[3])["data"]};
  // The reply as stored is the message of "message_complete" with its role.
  ASSERT_EQ(log.size(), 4u);
  // The first three messages are compared whole. The fourth is checked on its own below, because
  // the event's data lacks the "role" key that the stored form has.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log[i], expected[i]);
  json reply = expected[3];
  reply["role"] = "assistant";
  EXPECT_EQ(log[3], reply);

  // These two lines are compared as exact text, which pins the key order and spacing as well as
  // the values.
  EXPECT_EQ(lines[6],
            R"({"data":{"error":null,"reason":"completed"},"event":"agent_end","id":"1"})");
  EXPECT_EQ(lines[7],
            R"({"data":{"end_reason":"completed","session_id":"s1"},"event":"done","id":"1"})");
  const json response = json::parse(lines[8]);
  EXPECT_EQ(response["result"]["end_reason"], "completed");
  EXPECT_EQ(response["result"]["error"], nullptr);
  EXPECT_EQ(response["result"]["session_id"], "s1");
  // The response to agent.start carries the whole session log, the two earlier messages included,
  // not just this run's.
  EXPECT_EQ(response["result"]["messages"], json(log));
  expect_canonical(lines, true);

  // The request the model saw: the stored history and the new message.
  const json body = json::parse(h.server.requests()[0].body);
  EXPECT_EQ(body["messages"].size(), 3u);
}

// A client tool runs on the host's side: the run emits tool.execute and waits for a tool.respond.
// Here the host answers with a permission error, and the run must close with the configured reply
// for an explicit refusal.
TEST(ChatRun, DeniedClientToolGetsTheFallbackReply) {
  ChatHarness h;
  // This is the only scripted model reply, so the run has to end after the denied call without
  // asking the model again.
  h.server.push(test::anthropic_reply({{"tool_use", R"({"q":1})", "c1", "lookup"}}, "tool_use"));
  // The harness shows each output line to this function, which plays the host.
  const auto host = [](const std::string& line, const ToolRpcBroker& broker) {
    const json event = json::parse(line);
    if (event["event"] != "tool.execute") return;
    const json result = {{"content", {{{"type", "text"}, {"text", "Permission denied: no"}}}},
                         {"is_error", true}};
    // The request id is copied from the event, since that is what ties the answer to the waiting
    // call.
    handle_tool_respond(
        base::Request{"h", "tool.respond",
                      json{{"request_id", event["data"]["request_id"]}, {"result", result}}},
        broker);
  };
  const auto lines = h.run("agent.chat",
                           h.params({{"message", "look it up"},
                                     {"tools", json::array({{{"name", "lookup"}}})},
                                     {"fallback_blocked_explicit_reply", "You declined."}}),
                           "1", kUnrestrictedProfile, {}, host);

  std::vector<std::string> names = ChatHarness::events(lines);
  ASSERT_GE(names.size(), 4u);
  // The fallback is announced before agent_end. An agent.chat that ran ends with "done" and has no
  // response line after it.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"message_complete", "agent_end", "done"}));
  const json fallback = json::parse(lines[lines.size() - 3]);
  EXPECT_EQ(lines[lines.size() - 3],
            R"({"data":{"content":[{"text":"You declined.","type":"text"}],)"
            R"("stop_reason":"end_turn"},"event":"message_complete","id":"1"})");
  // The tool_blocked event may stand at any place among the lines, so the test looks for it
  // instead of fixing an index.
  bool blocked = false;
  for (const std::string& line : lines) {
    const json event = json::parse(line);
    if (event["event"] == "tool_blocked") {
      blocked = true;
      EXPECT_EQ(event["data"]["source"], "explicit_human_deny");
    }
  }
  EXPECT_TRUE(blocked);
  // The log ends with the fallback reply after the run's own messages.
  const std::vector<json> log = stored(h, "s1");
  // The user message, the tool call, its denied result and the fallback reply.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3]["content"], fallback["data"]["content"]);
  expect_canonical(lines, false);
}

// A tool that answers every call with `text`, after `before`.
class CallbackTool final : public tools::Tool {
 public:
  CallbackTool(std::string name, std::string text, std::function<void()> before)
      : name_(std::move(name)), text_(std::move(text)), before_(std::move(before)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  json parameters() const override { return {{"type", "object"}}; }
  // The callback finishes before the result is returned, so a test can use it to change the store
  // at a known point inside a running turn.
  tools::ToolResult execute(const json&, const tools::ToolContext&) const override {
    before_();
    return tools::ToolResult::text(text_);
  }

 private:
  std::string name_;
  std::string text_;
  std::function<void()> before_;
};

// A stored history of about 200 KB; a tool whose results are 40 KB; two
// replies whose usage passes the threshold, so that the next two turns
// each start with a compaction.
class TwoCompactions : public ::testing::Test {
 protected:
  // Stores 20 messages of 10000 letters each, with user messages at even indexes and assistant
  // messages at odd ones. The same history is kept as messages and as JSON, for tests that store
  // it again or pass it in the request.
  void SetUp() override {
    std::vector<ai::Message> history;
    for (int i = 0; i < 20; ++i) {
      const std::string text(10000, static_cast<char>('a' + i));
      history.push_back(i % 2 == 0 ? user(text) : assistant(text));
    }
    // A fatal failure in SetUp keeps the test body from running on a session without its history.
    ASSERT_TRUE(h.store().append_all("s1", history));
    stored_history = history;
    given = json::array();
    for (const ai::Message& m : history) given.push_back(ai::to_json(m));
    auto big = std::make_shared<test::FakeTool>("read", std::string(40000, 'r'));
    // The factory takes the place of the built-in read tool. It holds a shared pointer, so the
    // tool outlives SetUp.
    h.services.builtin_tools.read = [big](const std::filesystem::path&) { return big; };
  }
  // Replies are handed out in order, and the summary requests go to the same server as the turns.
  // Each summary therefore sits right after the tool call whose reported usage of 200000 triggers
  // it. Were a compaction left out, its summary text would be taken for the next turn's reply and
  // the rest would shift by one.
  void script() {
    h.server.push(test::anthropic_reply({{"tool_use", "{}", "c1", "read"}}, "tool_use", 200000));
    h.server.push(test::anthropic_reply({{"text", "SUMMARY-ONE"}}));
    h.server.push(test::anthropic_reply({{"tool_use", "{}", "c2", "read"}}, "tool_use", 200000));
    h.server.push(test::anthropic_reply({{"text", "SUMMARY-TWO"}}));
    h.server.push(test::anthropic_reply({{"text", "finished"}}));
  }
  static std::vector<std::uint64_t> compacted(const std::vector<std::string>& lines) {
    std::vector<std::uint64_t> out;
    for (const std::string& line : lines) {
      const json event = json::parse(line);
      // A response line has no "event" key, so the default keeps it from being indexed as an
      // event.
      if (event.value("event", "") == "compaction") out.push_back(event["data"]["compacted"]);
    }
    return out;
  }

  ChatHarness h;
  json given;
  std::vector<ai::Message> stored_history;
};

TEST_F(TwoCompactions, StoreOwnMessagesAndTheSecondSummary) {
  script();
  const auto lines = h.run("agent.chat", h.params({{"message", "go"}}));
  const std::vector<std::uint64_t> counts = compacted(lines);
  // A fatal check, because both counts are read below.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GT(counts[0], 0u);
  EXPECT_GT(counts[1], 0u);
  EXPECT_EQ(ChatHarness::events(lines).back(), "done");

  // 20 stored + "go" + call, result, call, result, reply: each once.
  const std::vector<json> log = stored(h, "s1");
  // 20 + 1 + 5 = 26. Compaction shortens what the model is sent, but the stored log keeps the full
  // messages and holds no summary.
  ASSERT_EQ(log.size(), 26u);
  EXPECT_EQ(log[20], ai::to_json(user("go")));
  EXPECT_EQ(log[21]["content"][0]["id"], "c1");
  EXPECT_EQ(log[22]["content"][0]["tool_use_id"], "c1");
  EXPECT_EQ(log[23]["content"][0]["id"], "c2");
  EXPECT_EQ(log[24]["content"][0]["tool_use_id"], "c2");
  EXPECT_EQ(log[25]["content"][0]["text"], "finished");

  auto record = h.store().load_compaction("s1");
  // The outer value says that the load worked, the inner one that a record exists.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->summary, "SUMMARY-TWO");
  // The second count goes on from the first, so the record covers their sum: 15 messages and then
  // 4 more would be stored as 19.
  EXPECT_EQ((*record)->covered_message_count, counts[0] + counts[1]);

  // The next chat starts from the stored summary.
  h.server.push(test::anthropic_reply({{"text", "again"}}));
  h.run("agent.chat", h.params({{"message", "more"}}));
  // The last request the server saw belongs to the follow-up chat, since nothing else has run
  // after it.
  const json next = json::parse(h.server.requests().back().body);
  EXPECT_NE(next.dump().find("SUMMARY-TWO"), std::string::npos);
  expect_canonical(lines, false);
}

// With "messages" in the request, the history comes from the caller and not from the session log.
// A record counts messages of the stored log, so a summary of the caller's list would not fit the
// log of "s2".
TEST_F(TwoCompactions, GivenHistoryStoresNoRecord) {
  script();
  const auto lines =
      h.run("agent.chat", h.params({{"message", "go"}, {"messages", given}, {"session_id", "s2"}}));
  // Both compactions still happen; only the storing is left out.
  EXPECT_EQ(compacted(lines).size(), 2u);
  auto record = h.store().load_compaction("s2");
  ASSERT_TRUE(record);
  // The load succeeds and finds no record, which is different from a load that fails.
  EXPECT_FALSE(*record);
  // Only the new user message and the run's own messages.
  EXPECT_EQ(stored(h, "s2").size(), 6u);
}

// A summary the run made that cannot be stored is the host's to know; the
// messages are stored all the same.
TEST_F(TwoCompactions, ASummaryThatIsNotStoredIsAnError) {
  // A directory at the record's own path makes writing the record fail, while the session log
  // beside it can still be written.
  std::filesystem::create_directories(h.store().compaction_path("s1"));
  script();
  const auto lines = h.run("agent.start", h.params({{"message", "go"}}));
  ASSERT_EQ(compacted(lines).size(), 2u);
  const std::string error = "failed to store the compaction summary: IO error: Is a directory";
  ASSERT_GE(lines.size(), 3u);
  // The reason stays "completed" although an error is given: the run itself went well and only the
  // storing of its summary failed.
  EXPECT_EQ(lines[lines.size() - 3], json({{"data", {{"error", error}, {"reason", "completed"}}},
                                           {"event", "agent_end"},
                                           {"id", "1"}})
                                         .dump());
  EXPECT_EQ(ChatHarness::events(lines)[lines.size() - 2], "done");
  EXPECT_EQ(json::parse(lines.back())["result"]["error"], error);
  // The failure is also reported to the caller through the outcome, apart from the output lines.
  EXPECT_TRUE(h.outcome.not_stored);
  EXPECT_EQ(stored(h, "s1").size(), 26u);
}

// Cancels while the model's second reply hangs after its first words, and checks that the turn
// finished before it is kept.
TEST(ChatRun, CancelledDuringAStallIsStoredAsAborted) {
  ChatHarness h;
  h.server.push(test::anthropic_reply({{"tool_use", "{}", "c1", "read"}}, "tool_use"));
  // The second reply never completes, so the run can end only through the stop request.
  h.server.push(stalled_reply());
  std::stop_source stop;
  const auto host = [&](const std::string& line, const ToolRpcBroker&) {
    const json event = json::parse(line);
    // Waiting for the "partial" delta makes the timing certain: the first tool call is over and
    // the stalled reply has begun when the stop is requested.
    if (event.value("event", "") == "text_delta" && event.value("data", json()) == "partial") {
      stop.request_stop();
    }
  };
  const auto lines = h.run("agent.start", h.params({{"message", "hi"}}), "1", kUnrestrictedProfile,
                           stop.get_token(), host);
  ASSERT_GE(lines.size(), 3u);
  // Being cancelled is not an error, so the error stays null and the closing lines are those of a
  // normal end.
  EXPECT_EQ(lines[lines.size() - 3],
            R"({"data":{"error":null,"reason":"aborted"},"event":"agent_end","id":"1"})");
  EXPECT_EQ(lines[lines.size() - 2],
            R"({"data":{"end_reason":"aborted","session_id":"s1"},"event":"done","id":"1"})");
  EXPECT_EQ(json::parse(lines.back())["result"]["end_reason"], "aborted");
  const std::vector<json> log = stored(h, "s1");
  // The text "partial" was sent as an event but is not stored, because its message never
  // completed.
  ASSERT_EQ(log.size(), 3u);  // "hi", the call, its result
  EXPECT_EQ(log[2]["content"][0]["tool_use_id"], "c1");
  expect_canonical(lines, true);
}

// The stdio server takes a request's cancel token out when the request
// calls its BeforeAnswer: once, and right before the final answer, after
// every other line of the run, whichever way the request ends.
TEST(ChatRun, TheAnswerHookComesRightBeforeTheFinalAnswer) {
  // A plain JSON error with status 400, in place of an event stream.
  const tessaron::test::Reply bad{
      .status = 400,
      .headers = {{"content-type", "application/json"}},
      .pieces = {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"},
      .framing = tessaron::test::Reply::Framing::kLength};
  // Rows without params are refused before any run starts, so they need no model reply and their
  // tail is just the mark and one response line.
  struct Row {
    const char* name;
    const char* method;
    bool with_params;
    std::optional<tessaron::test::Reply> reply;
    std::vector<std::string> tail;  // the events from agent_end on; "" for a line without one
  };
  // With mark_answer set, the harness puts this text among the lines at the moment the hook is
  // called, which shows its place relative to the real output.
  const std::string mark = ChatHarness::kAnswerMark;
  const Row rows[] = {
      {"a chat that completes",
       "agent.chat",
       true,
       test::anthropic_reply({{"text", "hello"}}),
       {"agent_end", mark, "done"}},
      {"a start that completes",
       "agent.start",
       true,
       test::anthropic_reply({{"text", "hello"}}),
       {"agent_end", mark, "done", ""}},
      {"a run that fails", "agent.start", true, bad, {"agent_end", mark, "error", ""}},
      {"a refused chat", "agent.chat", false, std::nullopt, {mark, ""}},
      {"a refused compaction", "agent.compact", false, std::nullopt, {mark, ""}},
      {"an unknown method", "agent.nope", false, std::nullopt, {mark, ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChatHarness h;
    h.mark_answer = true;
    if (row.reply) h.server.push(*row.reply);
    const auto lines =
        h.run(row.method,
              row.with_params ? std::optional<json>(h.params({{"message", "hi"}})) : std::nullopt);
    std::vector<std::string> names;
    for (const std::string& line : lines) {
      // The mark is not JSON and has to be recognised before parsing.
      names.push_back(line == mark ? mark : json::parse(line).value("event", ""));
    }
    // The tail alone would not reveal an earlier extra call, so the marks are counted over all
    // lines.
    EXPECT_EQ(std::count(names.begin(), names.end(), mark), 1);
    ASSERT_GE(names.size(), row.tail.size());
    // Only the end of the list is compared, as the events before agent_end differ between rows.
    // For a completed start the tail covers the last four entries.
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(row.tail.size()),
                                       names.end()),
              row.tail);
  }
}

TEST(ChatRun, FailedRunTakesTheFailureRoad) {
  const tessaron::test::Reply bad{
      .status = 400,
      .headers = {{"content-type", "application/json"}},
      .pieces = {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"},
      .framing = tessaron::test::Reply::Framing::kLength};
  // Both methods share the failure events; agent.start adds a response line after them.
  for (const bool start : {false, true}) {
    SCOPED_TRACE(start ? "agent.start" : "agent.chat");
    ChatHarness h;
    // The first turn succeeds and runs a tool, so the failure comes when there are already
    // messages to keep. The next request then gets the 400.
    h.server.push(test::anthropic_reply({{"tool_use", "{}", "c1", "read"}}, "tool_use"));
    h.server.push(bad);
    const auto lines =
        h.run(start ? "agent.start" : "agent.chat",
              h.params({{"message", "hi"}, {"fallback_empty_reply", "empty"}}), std::nullopt);
    // The request is sent without an id, and each line must then carry an explicit null one.
    for (const std::string& line : lines) EXPECT_EQ(json::parse(line)["id"], nullptr) << line;
    std::vector<std::string> names = ChatHarness::events(lines);
    // Drops the entry of the response line, so that the last two names are agent_end and error in
    // both cases. The remaining names keep their indexes, and names.size() - 2 still finds the
    // matching line.
    if (start) names.pop_back();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"agent_end", "error"}));
    const json end = json::parse(lines[names.size() - 2]);
    const json error = json::parse(lines[names.size() - 1]);
    EXPECT_EQ(end["data"]["reason"], "error");
    ASSERT_TRUE(end["data"]["error"].is_string());
    // The error event repeats the text given in agent_end, so a host may read either.
    EXPECT_EQ(error["data"], json({{"message", end["data"]["error"]}, {"session_id", "s1"}}));
    if (start) {
      const json response = json::parse(lines.back());
      // The response of a failed run lists no messages, although the session has kept three.
      EXPECT_EQ(response["result"], json({{"end_reason", "error"},
                                          {"error", end["data"]["error"]},
                                          {"messages", json::array()},
                                          {"session_id", "s1"}}));
    }
    // The tool call that ran stays in the session; no fallback is added.
    EXPECT_EQ(stored(h, "s1").size(), 3u);
    expect_canonical(lines, start);
  }
}

// Without libcrypto a chat cannot reach its model, nor weigh the trust of
// its hooks: each chat fails with the loader's error, none reaches the
// model, and the next chat once the library is there is answered.
TEST(ChatRun, WithoutLibcryptoAChatFailsWithTheLoadersError) {
  ChatHarness h;
  // The harness's own discovery is replaced by the real one, which the second chat below depends
  // on.
  h.services.discover_hooks = default_hook_discovery();
  // libc.so.6 can be opened but lacks the crypto functions, so loading fails at the first missing
  // symbol. That gives a stable error text without touching the system's libcrypto.
  const std::string reason = "cannot load libc.so.6: it has no EVP_Digest";
  {
    // The broken library is in force only until this block closes; the last chat runs after that.
    base::ScopedCryptoLibrary broken(base::load_crypto_library("libc.so.6"));
    const auto lines = h.run("agent.chat", h.params({{"message", "hi"}}));
    const std::vector<std::string> names = ChatHarness::events(lines);
    // With no hooks file yet, this chat gets as far as a run and fails there, with agent_end and
    // error lines.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"agent_end", "error"}));
    const json end = json::parse(lines[names.size() - 2]);
    EXPECT_NE(end["data"]["error"].get<std::string>().find(reason), std::string::npos)
        << lines[names.size() - 2];

    // Once there is a hook to weigh, the same broken library stops the chat earlier: discovery
    // fails and a single error line is the whole output.
    tessaron::test::write_file(h.dir / ".tessaron" / "hooks.json",
                               R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command",)"
                               R"("command":"true"}]}]}})");
    EXPECT_EQ(
        h.run("agent.chat", h.params({{"message", "hi"}})),
        std::vector<std::string>{test::error_line(-3, "failed to discover hooks: " + reason)});
  }
  EXPECT_TRUE(h.server.requests().empty());
  // The reply is queued only now, after the check that neither failed chat sent a request. The
  // hooks file is still in place for this chat.
  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  EXPECT_EQ(ChatHarness::events(h.run("agent.chat", h.params({{"message", "hi"}}))).back(), "done");
}

// The user edits or deletes a message the run's summary covers while the
// run goes on: the summary, which holds the removed text, is not stored and
// never reaches the next chat's model; the run's messages are stored.
TEST_F(TwoCompactions, ASummaryOfTextChangedDuringTheRunIsNotStored) {
  struct Row {
    const char* name;
    bool edit;  // else delete
    bool before_first_compaction;
    // Deleting message 2 leaves messages 0 and 1; editing it leaves 0 to 2. Whatever followed is
    // cut off, the run's "go" included. The second number is what the run stores afterwards: 5 for
    // two calls, two results and the reply, 3 for the second call, its result and the reply.
    std::size_t stored;  // the messages kept and the run's messages after them
  };
  const Row rows[] = {
      {"deleted before the first compaction", false, true, 2 + 5},
      {"deleted between the compactions", false, false, 2 + 3},
      {"edited between the compactions", true, false, 3 + 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs once for the whole test, so each row has to restore the session to its 20
    // messages itself.
    std::filesystem::remove_all(h.sessions_dir());
    ASSERT_TRUE(h.store().append_all("s1", stored_history));
    // The counter is shared by every tool the factory makes, so calls are counted over the run
    // even if the tool is created anew.
    auto calls = std::make_shared<int>(0);
    h.services.builtin_tools.read = [&, calls](const std::filesystem::path&) {
      return std::make_shared<CallbackTool>("read", std::string(40000, 'r'), [&, calls] {
        // Call 1 happens before the first compaction and call 2 between the two, because each
        // compaction follows a tool result.
        if (++*calls != (row.before_first_compaction ? 1 : 2)) return;
        const session::SessionStore store = h.store();
        // Index 2 lies near the start of the history, within what the summary covers, and holds a
        // user message, so the edit keeps its role.
        ASSERT_TRUE(row.edit ? store.edit_message("s1", 2, user("EDITED"))
                             : store.delete_message("s1", 2));
      });
    };
    script();
    const auto lines = h.run("agent.start", h.params({{"message", "go"}}));
    ASSERT_EQ(compacted(lines).size(), 2u);
    // Dropping an outdated summary is no error, unlike a summary that could not be written.
    EXPECT_EQ(json::parse(lines.back())["result"]["error"], nullptr);
    auto record = h.store().load_compaction("s1");
    ASSERT_TRUE(record);
    EXPECT_FALSE(*record);
    EXPECT_EQ(stored(h, "s1").size(), row.stored);
    h.server.push(test::anthropic_reply({{"text", "again"}}));
    h.run("agent.chat", h.params({{"message", "more"}}));
    const std::string next = h.server.requests().back().body;
    // The common prefix catches both SUMMARY-ONE and SUMMARY-TWO.
    EXPECT_EQ(next.find("SUMMARY-"), std::string::npos);
  }
}

TEST(ChatRun, StoredSummaryOnlyForTheStoredLog) {
  ChatHarness h;
  ASSERT_TRUE(h.store().append_all("s1", {user("earlier"), assistant("before")}));
  // The record covers the first of the two stored messages.
  ASSERT_TRUE(h.store().save_compaction("s1", {"OLD-SUMMARY", 1, std::nullopt}));
  struct Row {
    json extra;
    bool summary_sent;
  };
  // The summary is sent only when the history comes from the store and compaction is on. A
  // "messages" list rules it out even when empty, as it still replaces the stored history.
  const std::vector<Row> rows = {{{{"message", "hi"}}, true},
                                 {{{"message", "hi"}, {"messages", json::array()}}, false},
                                 {{{"message", "hi"}, {"compaction_enabled", false}}, false}};
  // The rows share one session and one record, so a missing summary in a later row comes from that
  // row's params and not from a lost record.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra.dump());
    h.server.push(test::anthropic_reply({{"text", "ok"}}));
    EXPECT_EQ(ChatHarness::events(h.run("agent.chat", h.params(row.extra))).back(), "done");
    const std::string body = h.server.requests().back().body;
    EXPECT_EQ(body.find("OLD-SUMMARY") != std::string::npos, row.summary_sent);
  }
  // An unreadable record is passed over in silence.
  tessaron::test::write_file(h.store().compaction_path("s1"), "{not json");
  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  EXPECT_EQ(ChatHarness::events(h.run("agent.chat", h.params({{"message", "hi"}}))).back(), "done");
}

// The host may be gone before the run begins; its lines are then dropped, but the turn must still
// reach the store.
TEST(ChatRun, ClosedOutputStillStoresTheTurn) {
  ChatHarness h;
  h.server.push(test::anthropic_reply({{"text", "hello"}}));
  OutputChannel channel;
  // Closed before the call, so not one line of this run can be delivered.
  channel.close();
  ToolRpcBroker broker(channel.sender());
  // Calls the handler directly, because the test has to supply its own closed channel.
  handle(base::Request{"1", "agent.start", h.params({{"message", "hi"}})}, channel.sender(), {},
         broker, kUnrestrictedProfile, h.services);
  // The user's "hi" and the model's "hello".
  EXPECT_EQ(stored(h, "s1").size(), 2u);
}

}  // namespace chat_handler_run_test
}  // namespace tessaron::core::chat
