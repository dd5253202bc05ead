/*
 * Runs agent_loop against scripted model replies and checks what a run leaves behind: the events
 * that reached the sink, the requests the model got, and the returned history and added messages.
 * A test builds a Harness, queues the replies with h.script in the order of the expected model
 * calls, adjusts the AgentLoopConfig from h.config() and then starts the loop. Callbacks and tools
 * may capture the Harness or test locals by reference, because agent_loop has returned before
 * those go out of scope. The expected event lines pin both content and order, so a changed event
 * order breaks them even when the history stays right.
 */
#include "agent/agent_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "agent/turn_rules.h"
#include "agent_fakes.h"

namespace tessaron::agent {
namespace agent_loop_test {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Passes no usage of its own, so a turn scripted with it shows up in the recorder as "Usage 10",
// the figure the plain fake replies carry.
ai::AssistantMessage call_reply(std::vector<ai::ContentBlock> calls) {
  return reply(std::move(calls));
}

// Reads the tool result at the given block index, which is the position of the call within its
// turn. A message that is not a user message, has no blocks or holds another block kind makes
// std::get throw, and a bad index makes at() throw, so a wrong shape fails the test instead of
// reading garbage.
std::string result_text(const ai::Message& message, std::size_t index = 0) {
  const auto& user = std::get<ai::Message::User>(message.value);
  const auto& blocks = std::get<ai::UserContent::Blocks>(user.content.value);
  const auto& result = std::get<ai::UserContentBlock::ToolResult>(blocks.at(index).value);
  return result.content.as_text();
}

// Uses the same path and the same throwing accessors as result_text, but reads the error flag: the
// text alone does not show whether the model was told that the call failed.
bool result_is_error(const ai::Message& message, std::size_t index = 0) {
  const auto& user = std::get<ai::Message::User>(message.value);
  const auto& blocks = std::get<ai::UserContent::Blocks>(user.content.value);
  return std::get<ai::UserContentBlock::ToolResult>(blocks.at(index).value).is_error;
}

// Searching backwards from position 0 can match only at the start, so this is a starts-with test.
// The prefix "ToolStart" counts just that event, while "Tool" would also count ToolCallStart,
// ToolUseStart, ToolEnd and ToolBlocked.
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(prefix, 0) == 0;
  }));
}

// The budget is checked before the first turn starts: no TurnStart, no request, and the input
// comes back unchanged. Running out of turns is a normal result, not an error, which is why output
// must hold a value.
TEST(AgentLoop, ZeroTurnBudgetEndsAtOnceWithTheInputHistory) {
  Harness h;
  AgentLoopConfig config = h.config();
  config.max_turns = 0;
  auto output = agent_loop(std::move(config));
  ASSERT_TRUE(output);
  EXPECT_THAT(h.recorder.lines(), ElementsAre("AgentStart", "AgentEnd max_turns"));
  EXPECT_THAT(output->history, ElementsAre(user_text("hello")));
  EXPECT_TRUE(output->added_messages.empty());
  EXPECT_TRUE(h.requests().empty());
}

TEST(AgentLoop, TokenCancelledBeforeTheRunEndsAborted) {
  Harness h;
  // The stop is requested before agent_loop is entered and no reply is scripted, so the loop has
  // to look at the token before it asks the model for anything.
  h.cancel.request_stop();
  auto output = agent_loop(h.config());
  ASSERT_TRUE(output);
  EXPECT_THAT(h.recorder.lines(), ElementsAre("AgentStart", "AgentEnd aborted"));
  EXPECT_TRUE(h.requests().empty());
}

// Walks one full round trip: the model asks for a tool, the tool runs, its result goes back, and
// the second turn answers. The whole event list is compared, so an added, dropped or reordered
// event fails here first.
TEST(AgentLoop, ToolTurnThenAnswerGivesTheExactEventSequenceAndHistory) {
  Harness h;
  // The stream items ahead of Done are passed on as events as they arrive, while Done carries the
  // complete message that is stored. The call's input therefore appears twice in the expected
  // lines, once as a raw delta and once parsed in ToolStart.
  h.script({{ai::ToolCallStart{"c1"}, ai::ToolUseStart{"c1", "echo"},
             ai::ToolInputDelta{"c1", "{\"x\":1}"},
             ai::Done{call_reply({call_block("c1", "echo", {{"x", 1}})})}}});
  h.script({{ai::TextDelta{"Do"}, ai::TextDelta{"ne"}, ai::Done{text_reply("Done")}}});
  AgentLoopConfig config = h.config();
  config.tools = {ok_tool("echo")};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  EXPECT_THAT(h.recorder.lines(),
              ElementsAre("AgentStart", "TurnStart 1", "ToolCallStart c1", "ToolUseStart c1 echo",
                          "ToolInputDelta c1 {\"x\":1}", "MessageComplete", "Usage 10",
                          "ToolStart c1 echo {\"x\":1}", "ToolEnd c1 ok", "TurnEnd 1",
                          "TurnStart 2", "TextDelta Do", "TextDelta ne", "MessageComplete",
                          "Usage 10", "TurnEnd 2", "AgentEnd completed"));
  // The four entries are the user's "hello", the assistant's call, the user message with the tool
  // result, and the final answer.
  ASSERT_EQ(output->history.size(), 4u);
  EXPECT_EQ(result_text(output->history[2]), "ok");
  EXPECT_EQ(output->history[3], ai::Message(text_reply("Done")));
  // The added messages are the history without the one input message, so a caller that already
  // stored its input can append them without duplicates.
  EXPECT_EQ(output->added_messages,
            std::vector<ai::Message>(output->history.begin() + 1, output->history.end()));
  EXPECT_EQ(h.recorder.overlaps, 0);

  ASSERT_EQ(h.requests().size(), 2u);
  const ai::StreamOptions& first = h.requests()[0];
  EXPECT_EQ(first.model, "test-model");
  EXPECT_EQ(first.system_prompt, "base prompt");
  EXPECT_THAT(first.messages, ElementsAre(user_text("hello")));
  ASSERT_TRUE(first.tools);
  ASSERT_EQ(first.tools->size(), 1u);
  EXPECT_EQ((*first.tools)[0].name, "echo");
  EXPECT_EQ(first.max_tokens, std::nullopt);
  // The second request repeats "hello" and adds the call and its result; the final answer is not
  // there yet.
  EXPECT_EQ(h.requests()[1].messages.size(), 3u);
}

TEST(AgentLoop, RequestWithoutToolsCarriesNoToolList) {
  Harness h;
  h.script(answer(text_reply("hi")));
  ASSERT_TRUE(agent_loop(h.config()));
  ASSERT_EQ(h.requests().size(), 1u);
  // Without tools the field has to be absent. An empty list would be a different value and would
  // fail this comparison.
  EXPECT_EQ(h.requests()[0].tools, std::nullopt);
}

// A reply without visible text gets one more call that asks for a final answer. The second case
// has a budget of 1 and still expects TurnStart 2, so the retry is granted even when the budget is
// used up.
TEST(AgentLoop, BlankReplyIsRetriedOnceWithTheInstructionAndNoTools) {
  struct Case {
    const char* name;
    std::uint32_t max_turns;
  };
  for (const Case& c : {Case{"within budget", 64}, Case{"on the last budgeted turn", 1}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Thinking does not count as an answer and neither does text of white space, so this reply is
    // blank although it has two blocks. Its usage of 7 differs from the usual 10, which shows in
    // the events that the blank turn's tokens are still reported.
    const ai::AssistantMessage blank =
        reply({ai::ContentBlock::Thinking{"pondering"}, text_block(" \n")}, ai::TokenUsage{7, 1});
    h.script(answer(blank));
    h.script(answer(text_reply("Answer")));
    AgentLoopConfig config = h.config();
    config.tools = {ok_tool("echo")};
    config.max_turns = c.max_turns;

    auto output = agent_loop(std::move(config));

    ASSERT_TRUE(output);
    // Turn 1 has usage and a TurnEnd but no MessageComplete: the blank reply is not shown as a
    // finished message.
    EXPECT_THAT(h.recorder.lines(),
                ElementsAre("AgentStart", "TurnStart 1", "Usage 7", "TurnEnd 1", "TurnStart 2",
                            "MessageComplete", "Usage 10", "TurnEnd 2", "AgentEnd completed"));
    ASSERT_EQ(h.requests().size(), 2u);
    EXPECT_EQ(h.requests()[1].tools, std::nullopt);
    // The retry leaves the blank reply out of the request and puts the instruction last as a user
    // message. Tools are withheld as well, although the configuration has one, so the model can
    // only answer in text.
    EXPECT_THAT(h.requests()[1].messages,
                ElementsAre(user_text("hello"), user_text(std::string(kFinalReplyInstruction))));
    // The history gets a single assistant message, the second reply with the blank reply's blocks
    // put in front. Two assistant messages in a row are avoided this way, and the instruction
    // itself is not stored.
    ai::AssistantMessage stored = text_reply("Answer");
    stored.content.insert(stored.content.begin(), blank.content.begin(), blank.content.end());
    EXPECT_THAT(output->history, ElementsAre(user_text("hello"), ai::Message(stored)));
    EXPECT_THAT(output->added_messages, ElementsAre(ai::Message(stored)));
  }
}

// The retry happens once per run of blanks, so a second blank ends the run as completed instead of
// asking a third time. Both replies are still merged into one message, the empty text block
// included.
TEST(AgentLoop, SecondBlankReplyIsAcceptedAndCompletes) {
  Harness h;
  h.script(answer(text_reply("  ")));
  h.script(answer(text_reply("")));
  auto output = agent_loop(h.config());
  ASSERT_TRUE(output);
  EXPECT_EQ(h.recorder.lines().back(), "AgentEnd completed");
  ASSERT_EQ(output->history.size(), 2u);
  EXPECT_EQ(output->history[1], ai::Message(reply({text_block("  "), text_block("")})));
  EXPECT_EQ(h.requests().size(), 2u);
}

// Three turns count as the same although their ids (a, b, c) and the order of their keys differ,
// also in the nested object. Only the tool name and the value of the input matter for the
// comparison.
TEST(AgentLoop, SameCallsThreeTurnsInARowStopWithoutExecutingTheThird) {
  Harness h;
  h.script(answer(call_reply({call_block("a", "echo", {{"p", 1}, {"q", {{"x", 1}, {"y", 2}}}})})));
  h.script(answer(call_reply({call_block("b", "echo", {{"q", {{"y", 2}, {"x", 1}}}, {"p", 1}})})));
  h.script(answer(call_reply({call_block("c", "echo", {{"p", 1}, {"q", {{"x", 1}, {"y", 2}}}})})));
  AgentLoopConfig config = h.config();
  config.tools = {ok_tool("echo")};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  const auto lines = h.recorder.lines();
  EXPECT_EQ(count_prefix(lines, "ToolStart"), 2);
  // The third reply is still shown and counted before the run stops, and the ending is the same
  // max_turns that a used-up budget gives.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("MessageComplete", "Usage 10", "TurnEnd 3", "AgentEnd max_turns"));
  // Six entries are the input, two pairs of call and result, and the third call. That last call
  // has no result after it, so a caller that continues from this history finds an unanswered call
  // at its end.
  ASSERT_EQ(output->history.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<ai::AssistantMessage>(output->history.back().value));
}

// The starting budget is 4 turns. With the switch on and successful tools the run stops at 20,
// after two extensions; with turns 2 and 3 failing, only turn 4 of the last three succeeded, so
// the run stops at 4 as if the switch were off.
TEST(AgentLoop, AutomaticExtensionFollowsProgress) {
  struct Case {
    const char* name;
    bool extend;
    std::vector<std::uint32_t> failing_turns;
    std::uint32_t expected_turns;
  };
  const Case cases[] = {
      {"no extension without the switch", false, {}, 4},
      {"two extensions for steady progress", true, {}, 20},
      {"no extension with one successful turn of the last three", true, {2, 3}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Thirty replies are more than the 20 turns of the longest case, so the budget ends the run
    // and not an empty script. The changing "n" keeps the turns different; identical calls would
    // stop the run at the third turn.
    for (int turn = 1; turn <= 30; ++turn) {
      h.script(
          answer(call_reply({call_block("id" + std::to_string(turn), "step", {{"n", turn}})})));
    }
    AgentLoopConfig config = h.config();
    const std::vector<std::uint32_t> failing = c.failing_turns;
    // The tool finds its turn number in its own argument and fails when that number is listed. An
    // empty list means that each call succeeds.
    config.tools = {tool("step", [failing](const json& args, const tools::ToolContext&) {
      const auto n = args.at("n").get<std::uint32_t>();
      return std::count(failing.begin(), failing.end(), n) ? tools::ToolResult::error("failed")
                                                           : tools::ToolResult::text("ok");
    })};
    config.max_turns = 4;
    config.enable_auto_extend_max_turns = c.extend;

    auto output = agent_loop(std::move(config));

    ASSERT_TRUE(output);
    const auto lines = h.recorder.lines();
    EXPECT_EQ(count_prefix(lines, "TurnStart"), static_cast<int>(c.expected_turns));
    EXPECT_EQ(lines.back(), "AgentEnd max_turns");
  }
}

// A blocked call does not cancel its neighbours: c2 still runs and gets its normal result. The run
// then ends as completed after this turn, without giving the model a second request to work around
// the block.
TEST(AgentLoop, CallBlockedByAHookIsAnsweredAndEndsTheRunAfterTheTurn) {
  Harness h;
  h.script(answer(call_reply(
      {call_block("c1", "danger", {{"rm", "-rf"}}), call_block("c2", "echo", json::object())})));
  AgentLoopConfig config = h.config();
  config.tools = {ok_tool("danger"), ok_tool("echo")};
  // The hook sees each of the two calls and blocks by name. Its reason, "not allowed", does not
  // come back in the event or in the result, where the fixed text "blocked by hook" stands; the
  // source does, as policy_deny.
  config.pre_tool_hooks = {[](tools::ToolCall call) {
    PreToolUseResult result;
    result.blocked = call.name == "danger";
    result.reason = "not allowed";
    result.source = ToolBlockSource::PolicyDeny;
    return result;
  }};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  auto outline = h.recorder.outline();
  EXPECT_THAT(outline, Contains("ToolBlocked c1 blocked by hook policy_deny"));
  EXPECT_THAT(outline, Contains("ToolEnd c2 ok"));
  EXPECT_THAT(std::vector<std::string>(outline.end() - 2, outline.end()),
              ElementsAre("TurnEnd 1", "AgentEnd completed"));
  ASSERT_EQ(output->history.size(), 3u);
  // The model is answered with a JSON object instead of tool output, marked as an error, at the
  // position of the blocked call. Each call keeps an answer, and c2's stays at index 1.
  EXPECT_EQ(result_text(output->history[2], 0),
            R"({"kind":"tool_blocked","reason":"blocked by hook","source":"policy_deny"})");
  EXPECT_TRUE(result_is_error(output->history[2], 0));
  EXPECT_EQ(result_text(output->history[2], 1), "ok");
  EXPECT_EQ(h.requests().size(), 1u);
}

// Here the tool itself starts and reports the refusal. Its error text, recognised despite the
// leading spaces, turns the outcome into a block: ToolBlocked stands where ToolEnd would be, and
// the run ends without another model call.
TEST(AgentLoop, ExplicitHumanDenyReplacesTheResultAndEndsTheRun) {
  Harness h;
  h.script(answer(call_reply({call_block("c1", "write", {{"path", "a"}})})));
  AgentLoopConfig config = h.config();
  config.tools = {tool("write", [](const json&, const tools::ToolContext&) {
    return tools::ToolResult::error("  Permission denied: the user refused");
  })};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  EXPECT_THAT(h.recorder.lines(),
              ElementsAre("AgentStart", "TurnStart 1", "MessageComplete", "Usage 10",
                          "ToolStart c1 write {\"path\":\"a\"}",
                          "ToolBlocked c1 blocked by explicit human deny explicit_human_deny",
                          "TurnEnd 1", "AgentEnd completed"));
  // The tool's own wording is gone from the history; the stored result has the same JSON shape as
  // a block by a hook, with a different reason and source.
  EXPECT_EQ(
      result_text(output->history[2]),
      R"({"kind":"tool_blocked","reason":"blocked by explicit human deny","source":"explicit_human_deny"})");
}

// A name that matches no tool is the model's mistake, so it gets an error result and another turn
// to recover. The two scripted replies are both used.
TEST(AgentLoop, UnknownToolIsAnErrorResultAndTheRunGoesOn) {
  Harness h;
  h.script(answer(call_reply({call_block("c1", "nope", json::object())})));
  h.script(answer(text_reply("sorry")));

  auto output = agent_loop(h.config());

  ASSERT_TRUE(output);
  // Nothing was run, so not even a ToolStart is sent. The prefix "Tool" covers the start, end and
  // block events together.
  EXPECT_EQ(count_prefix(h.recorder.lines(), "Tool"), 0);
  ASSERT_EQ(output->history.size(), 4u);
  EXPECT_EQ(result_text(output->history[2]), "Unknown tool: nope");
  EXPECT_TRUE(result_is_error(output->history[2]));
}

// Collects the ids in block order and skips text and thinking, so the list can be compared
// directly with result_ids of the next message.
std::vector<std::string> call_ids(const ai::Message& message) {
  std::vector<std::string> ids;
  for (const ai::ContentBlock& block : std::get<ai::Message::Assistant>(message.value).content) {
    if (const auto* use = std::get_if<ai::ContentBlock::ToolUse>(&block.value)) {
      ids.push_back(use->id);
    }
  }
  return ids;
}

// Unlike call_ids this skips nothing: a block that is not a tool result makes std::get throw,
// since the messages passed here should hold results and nothing else.
std::vector<std::string> result_ids(const ai::Message& message) {
  std::vector<std::string> ids;
  const auto& user = std::get<ai::Message::User>(message.value);
  for (const ai::UserContentBlock& block : std::get<ai::UserContent::Blocks>(user.content.value)) {
    ids.push_back(std::get<ai::UserContentBlock::ToolResult>(block.value).tool_use_id);
  }
  return ids;
}

// A repeated id, within a reply or of an earlier reply, is stored, shown and
// answered under a fresh one, so every later request holds unique ids.
TEST(AgentLoop, RepeatedToolUseIdsAreStoredAndAnsweredUnderFreshIds) {
  Harness h;
  // Three calls arrive under the id "dup", two in one reply and one in the next. The first keeps
  // its id, the others become dup_2 and dup_3, so the numbering goes on across turns instead of
  // starting again.
  h.script(answer(
      call_reply({call_block("dup", "echo", {{"i", 1}}), call_block("dup", "echo", {{"i", 2}})})));
  h.script(answer(call_reply({call_block("dup", "echo", {{"i", 3}})})));
  h.script(answer(text_reply("done")));
  AgentLoopConfig config = h.config();
  // The tool returns its own arguments, so each result shows which call it belongs to. With a
  // fixed text, two swapped answers would go unnoticed.
  config.tools = {tool("echo", [](const json& args, const tools::ToolContext&) {
    return tools::ToolResult::text(args.dump());
  })};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  ASSERT_EQ(output->history.size(), 6u);
  EXPECT_THAT(call_ids(output->history[1]), ElementsAre("dup", "dup_2"));
  EXPECT_THAT(result_ids(output->history[2]), ElementsAre("dup", "dup_2"));
  EXPECT_EQ(result_text(output->history[2], 1), R"({"i":2})");
  EXPECT_THAT(call_ids(output->history[3]), ElementsAre("dup_3"));
  EXPECT_THAT(result_ids(output->history[4]), ElementsAre("dup_3"));
  EXPECT_EQ(result_text(output->history[4]), R"({"i":3})");

  const auto lines = h.recorder.lines();
  EXPECT_THAT(lines, Contains(R"(ToolStart dup_2 echo {"i":2})"));
  EXPECT_THAT(lines, Contains(R"(ToolStart dup_3 echo {"i":3})"));
  // The messages shown to the user are gathered to compare them with the stored ones: both must
  // carry the fresh ids, or later tool events would refer to ids the viewer never saw.
  std::vector<ai::Message> shown;
  for (const AgentEvent& event : h.recorder.events) {
    if (const auto* done = std::get_if<AgentEvent::MessageComplete>(&event.value)) {
      shown.emplace_back(done->message);
    }
  }
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], output->history[1]);
  EXPECT_EQ(shown[1], output->history[3]);
  ASSERT_EQ(h.requests().size(), 3u);
  // The last request holds the first five history entries, which is everything except the final
  // answer that it produced.
  EXPECT_EQ(h.requests()[2].messages,
            std::vector<ai::Message>(output->history.begin(), output->history.begin() + 5));
}

TEST(AgentLoop, CancellationDuringAModelCallEndsAbortedWithoutError) {
  Harness h;
  // The stream delivers one delta and then stays open without a Done, so the run can end only
  // through the stop that the event callback requests.
  h.script({{ai::TextDelta{"partial"}}, /*block=*/true});
  h.recorder.on_event = [&h](const AgentEvent& event) {
    if (std::holds_alternative<AgentEvent::TextDelta>(event.value)) h.cancel.request_stop();
  };

  auto output = agent_loop(h.config());

  ASSERT_TRUE(output);
  EXPECT_THAT(h.recorder.lines(),
              ElementsAre("AgentStart", "TurnStart 1", "TextDelta partial", "AgentEnd aborted"));
  // The partial text was shown but is not stored, and there is no TurnEnd for the broken turn.
  // Cancelling is an ending of its own, so it also leaves no diagnostic.
  EXPECT_THAT(output->history, ElementsAre(user_text("hello")));
  EXPECT_TRUE(h.environment.diagnostics().empty());
}

// A stop during tool execution does not tear the turn apart: the tool's result is stored and
// TurnEnd is sent before the run ends as aborted, so the history has no call without an answer.
TEST(AgentLoop, CancellationDuringToolsFinishesTheTurnThenEndsAborted) {
  Harness h;
  h.script(answer(call_reply({call_block("c1", "wait", json::object())})));
  h.recorder.on_event = [&h](const AgentEvent& event) {
    if (std::holds_alternative<AgentEvent::ToolStart>(event.value)) h.cancel.request_stop();
  };
  AgentLoopConfig config = h.config();
  config.tools = {tool("wait", [](const json&, const tools::ToolContext& context) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends only when the stop token fires. A stop
    // requested before the wait begins makes it return at once, so there is no race with the
    // ToolStart callback. If the loop did not hand its token to the tool, this test would hang.
    cv.wait(lock, *context.cancel, [] { return false; });
    return tools::ToolResult::error("cancelled");
  })};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  EXPECT_THAT(h.recorder.lines(), ElementsAre("AgentStart", "TurnStart 1", "MessageComplete",
                                              "Usage 10", "ToolStart c1 wait {}",
                                              "ToolEnd c1 error", "TurnEnd 1", "AgentEnd aborted"));
  ASSERT_EQ(output->history.size(), 3u);
  EXPECT_EQ(result_text(output->history[2]), "cancelled");
  EXPECT_EQ(output->added_messages.size(), 2u);
}

// A failed call returns an error whose message is the same text as in the AgentEnd event. Turn 1
// was started but gets no TurnEnd, so code that pairs the two has to accept AgentEnd as a closing
// event.
TEST(AgentLoop, FailedModelCallEndsWithTheErrorTextAndNoTurnEnd) {
  Harness h;
  h.script(fail(ai::LlmError::unauthorized("bad key")));

  auto output = agent_loop(h.config());

  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, "Unauthorized: bad key");
  EXPECT_TRUE(output.error().added_messages.empty());
  EXPECT_THAT(h.recorder.lines(),
              ElementsAre("AgentStart", "TurnStart 1", "AgentEnd error Unauthorized: bad key"));
}

// A model call that fails after tools ran keeps what the run did: the calls
// and their results come back with the error.
TEST(AgentLoop, FailedModelCallHandsBackTheMessagesTheRunAdded) {
  Harness h;
  h.script(answer(reply({call_block("c1", "echo", json::object())})));
  h.script(fail(ai::LlmError::unauthorized("bad key")));
  AgentLoopConfig config = h.config();
  config.tools = {ok_tool("echo")};

  auto output = agent_loop(std::move(config));

  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, "Unauthorized: bad key");
  // Just the call and its result come back; the input message is not part of what the run added.
  ASSERT_EQ(output.error().added_messages.size(), 2u);
  EXPECT_EQ(output.error().added_messages[0],
            ai::Message(reply({call_block("c1", "echo", json::object())})));
  EXPECT_EQ(result_text(output.error().added_messages[1]), "ok");
}

// Each turn hands over what it added before its TurnEnd, so a caller can
// store the turn before the next one starts; a retried blank reply adds
// nothing, and every added message is handed over once.
TEST(AgentLoop, EachTurnHandsOverItsMessagesBeforeItsTurnEnd) {
  // Both variants share a tool turn and a blank turn and differ in the third model call, which
  // either answers or fails.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the last model call fails" : "completed");
    Harness h;
    h.script(answer(reply({call_block("c1", "echo", json::object())})));
    h.script(answer(reply({text_block(" ")})));
    if (fails) {
      h.script(fail(ai::LlmError::unauthorized("bad key")));
    } else {
      h.script(answer(text_reply("Answer")));
    }
    AgentLoopConfig config = h.config();
    config.tools = {ok_tool("echo")};
    std::vector<std::vector<ai::Message>> handed;
    std::vector<std::string> last_event;
    // A span does not own its messages, so they are copied to outlive the callback. The last
    // recorded event is noted at the same moment, which is how the test knows where in the turn
    // the hand-over took place.
    config.on_turn_messages = [&](std::span<const ai::Message> messages) {
      handed.emplace_back(messages.begin(), messages.end());
      last_event.push_back(h.recorder.lines().back());
    };

    auto output = agent_loop(std::move(config));

    const std::vector<ai::Message>& added =
        output ? output->added_messages : output.error().added_messages;
    std::vector<ai::Message> all;
    // Joined in order, the hand-overs must equal the final list, on success and on failure alike.
    // That rules out a message handed over twice or left out.
    for (const auto& turn : handed) all.insert(all.end(), turn.begin(), turn.end());
    EXPECT_EQ(all, added);
    ASSERT_GE(handed.size(), 1u);
    EXPECT_EQ(handed[0].size(), 2u);  // the call and its result
    EXPECT_EQ(last_event[0], "ToolEnd c1 ok");
    // The failing run has one hand-over, from the tool turn: the blank turn adds nothing and the
    // failed turn never gets a message. The completed run adds the merged reply as a second one.
    EXPECT_EQ(handed.size(), fails ? 1u : 2u);
    if (!fails) {
      EXPECT_EQ(handed[1].size(), 1u);  // the retried reply, once
      EXPECT_EQ(last_event[1], "Usage 10");
    }
  }
}

// An overflow can be repaired only by compaction. Without its settings the loop reports the
// overflow at once and does not send the same request again.
TEST(AgentLoop, ContextOverflowWithoutCompactionSettingsIsAnError) {
  Harness h;
  h.script(fail(ai::LlmError::context_overflow("prompt is too long")));
  auto output = agent_loop(h.config());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, "Context window overflow: prompt is too long");
  EXPECT_EQ(h.requests().size(), 1u);
}

// Starts 48 calls in one turn, each with 100 updates, to provoke overlapping deliveries. The
// recorder counts events that arrive while another is being handled, and that count must stay
// zero.
TEST(AgentLoop, EventsOfManyConcurrentToolsReachTheSinkOneAtATime) {
  constexpr int kTools = 48;
  constexpr int kUpdates = 100;
  Harness h;
  std::vector<ai::ContentBlock> calls;
  for (int i = 0; i < kTools; ++i) {
    calls.push_back(call_block("c" + std::to_string(i), "busy", {{"i", i}}));
  }
  h.script(answer(call_reply(calls)));
  h.script(answer(text_reply("done")));
  AgentLoopConfig config = h.config();
  config.tools = {tool("busy", [](const json& args, const tools::ToolContext& context) {
    const int i = args.at("i").get<int>();
    for (int u = 0; u < kUpdates; ++u) {
      context.report(tools::ToolResult::text(std::to_string(u)));
      // Giving up the time slice after each update mixes the reports of the different threads more
      // thoroughly.
      std::this_thread::yield();
    }
    // The first calls take longest, so they finish last.
    if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return tools::ToolResult::text("result " + std::to_string(i));
  })};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  EXPECT_EQ(h.recorder.overlaps, 0);
  // Per call: ToolStart, its updates in order, then ToolEnd.
  std::map<std::string, std::vector<std::string>> per_call;
  for (const AgentEvent& event : h.recorder.events) {
    if (auto* start = std::get_if<AgentEvent::ToolStart>(&event.value)) {
      per_call[start->id].push_back("start");
    } else if (auto* update = std::get_if<AgentEvent::ToolUpdate>(&event.value)) {
      // Anything but a single content block is noted as "?", which can never match the expected
      // sequence, so a damaged update shows up in the comparison below.
      per_call[update->id].push_back(update->result.content.size() == 1 ? "u" : "?");
      EXPECT_EQ(update->name, "busy");
    } else if (auto* end = std::get_if<AgentEvent::ToolEnd>(&event.value)) {
      per_call[end->id].push_back("end");
    }
  }
  ASSERT_EQ(per_call.size(), static_cast<std::size_t>(kTools));
  std::vector<std::string> expected{"start"};
  // Each call must show 102 entries: its start, 100 updates and its end. An update that slipped
  // behind the end would break the order even with the right count.
  expected.insert(expected.end(), kUpdates, "u");
  expected.push_back("end");
  for (const auto& [id, sequence] : per_call) EXPECT_EQ(sequence, expected) << id;
  // Results in call order whatever order the calls finished in.
  for (int i = 0; i < kTools; ++i) {
    EXPECT_EQ(result_text(output->history[2], i), "result " + std::to_string(i));
  }
}

// A deferred tool is held back from the tool list until a tool_search result names it. From the
// next request on it is offered like the others.
TEST(AgentLoop, DeferredToolIsOfferedAfterToolSearchFindsIt) {
  Harness h;
  h.script(answer(call_reply({call_block("s1", "tool_search", {{"query", "x"}})})));
  h.script(answer(text_reply("found")));
  AgentLoopConfig config = h.config();
  auto hidden = ok_tool("hidden");
  hidden->is_deferred = true;
  config.tools = {ok_tool("echo"), hidden,
                  tool("tool_search", [](const json&, const tools::ToolContext&) {
                    // The result names "hidden" twice and also "echo", which is offered already.
                    // Neither may lead to a second entry in the list.
                    return tools::ToolResult::text(
                        R"({"matches":[{"name":"hidden"},{"name":"echo"},{"name":"hidden"}]})");
                  })};

  ASSERT_TRUE(agent_loop(std::move(config)));

  ASSERT_EQ(h.requests().size(), 2u);
  auto names = [](const ai::StreamOptions& request) {
    // Dereferences the optional tool list, so this helper suits only requests that carry one.
    std::vector<std::string> out;
    for (const auto& schema : *request.tools) out.push_back(schema.name);
    return out;
  };
  EXPECT_THAT(names(h.requests()[0]), ElementsAre("echo", "tool_search"));
  // The found tool is added at the end and the earlier ones keep their places.
  EXPECT_THAT(names(h.requests()[1]), ElementsAre("echo", "tool_search", "hidden"));
}

TEST(AgentLoop, SystemPromptCarriesToolGuidelinesAndTheStoredSummary) {
  Harness h;
  h.script(answer(text_reply("ok")));
  AgentLoopConfig config = h.config();
  auto echo = ok_tool("echo");
  echo->snippet = "repeats";
  auto hidden = ok_tool("hidden");
  hidden->is_deferred = true;
  hidden->snippet = "never shown";
  config.tools = {echo, hidden};
  AgentCompactionConfig compaction;
  compaction.summary = "earlier work";
  compaction.covered_message_count = 0;
  // The large window keeps the threshold far away, so the summary in the prompt is the configured
  // one and not the product of a compaction in this run.
  compaction.context_window = 1000000;
  config.compaction = compaction;

  ASSERT_TRUE(agent_loop(std::move(config)));

  ASSERT_EQ(h.requests().size(), 1u);
  // The parts come in a fixed order: base prompt, guidelines, summary. The deferred tool's snippet
  // is left out, since the model cannot call that tool yet. The Chinese sentences tell the model
  // that the summary adds context but ranks below the current input, the recent conversation and
  // higher instructions.
  EXPECT_EQ(*h.requests()[0].system_prompt,
            "base prompt\n\n# Tool guidelines\n- echo: repeats\n\n<history_summary>\n"
            "以下是更早对话的压缩摘要。它用于补充上下文，但优先级低于当前用户输入、最近对话和更高优"
            "先级指令。"
            "\n\nearlier work\n</history_summary>");
}

// The sink receives the full 150000 characters, while the history and the next request get a short
// notice. Both sides are checked, as shortening too early would take the output from the user as
// well.
TEST(AgentLoop, OversizeToolResultIsShortenedInTheHistoryButNotInTheEvent) {
  Harness h;
  const std::string big(150000, 'x');
  h.script(answer(call_reply({call_block("c1", "dump", json::object())})));
  h.script(answer(text_reply("ok")));
  AgentLoopConfig config = h.config();
  config.tools = {tool("dump", [&big](const json&, const tools::ToolContext&) {
    return tools::ToolResult::text(big);
  })};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  const auto it = std::find_if(
      h.recorder.events.begin(), h.recorder.events.end(),
      [](const AgentEvent& e) { return std::holds_alternative<AgentEvent::ToolEnd>(e.value); });
  ASSERT_NE(it, h.recorder.events.end());
  EXPECT_EQ(std::get<AgentEvent::ToolEnd>(it->value).result, tools::ToolResult::text(big));
  const std::string stored = result_text(output->history[2]);
  EXPECT_EQ(
      stored.rfind(
          "<persisted-output>\nThis non-read tool result was too large (150000 characters).", 0),
      0u);
  // The bound shows that the large text was really dropped and not merely given a heading.
  EXPECT_LT(stored.size(), 2000u);
  // The model must see exactly what is stored, or a run continued from the history would differ
  // from this one.
  EXPECT_EQ(h.requests()[1].messages[2], output->history[2]);
}

}  // namespace agent_loop_test
}  // namespace tessaron::agent
