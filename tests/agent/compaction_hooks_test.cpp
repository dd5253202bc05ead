/*
 * Checks how the loop shortens a long conversation: the bookkeeping of what a summary covers, the
 * settings and the token limit, and full runs in which a compaction is set off by reported usage
 * or by an overflow error. CompactionRun supplies the same three messages and a recording summary
 * generator, so each test can tell which messages were summarised, which were kept and which
 * summary the next request carried. The last test swaps the scripted provider for real clients on
 * a local server to check which HTTP answers count as an overflow.
 */
#include "agent/compaction_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/turn_rules.h"
#include "agent_fakes.h"
#include "ai/provider.h"
#include "compaction/summary_section.h"
#include "support/loopback_server.h"

namespace tessaron::agent {
namespace compaction_hooks_test {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The covered count refers to the messages still in the history, so a cut has to lower it. With 6
// covered and 4 cut, the old summary reaches past the cut and 2 remain covered; with 2 covered and
// 4 cut, a new summary is needed and ends exactly at the cut, leaving 0.
TEST(SummaryCoverage, FollowsTheCutsOfEachCompaction) {
  struct Case {
    const char* name;
    std::optional<std::string> summary;
    std::size_t covered;
    std::size_t cut;
    std::size_t covered_after;
    std::size_t total_after;
  };
  const Case cases[] = {
      {"no summary before", std::nullopt, 0, 4, 0, 14},
      {"summary rewritten over the cut", "old", 2, 4, 0, 14},
      {"summary reused, covers more than the cut", "old", 6, 4, 2, 14},
      {"summary reused, covers exactly the cut", "old", 4, 4, 0, 14},
      {"blank summary is never reused", " \n", 6, 4, 0, 14},
      {"nothing cut changes nothing", "old", 6, 0, 6, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryCoverage coverage{c.summary, c.covered, 10};
    coverage.record(c.cut, "new");
    EXPECT_EQ(coverage.covered, c.covered_after);
    EXPECT_EQ(coverage.compacted_total, c.total_after);
    // The configured total (10) is no part of what the summary covers.
    EXPECT_EQ(coverage.covered_in_input(), c.covered_after + c.total_after - 10);
    EXPECT_EQ(coverage.summary, c.cut == 0 ? c.summary : std::optional<std::string>("new"));
  }
}

// Of the engine values, only keep_recent_tokens is taken from the settings made here; the three
// trim values are expected although the test never sets them.
TEST(CompactionHooks, EngineSettingsAndThreshold) {
  AgentCompactionConfig config;
  config.context_window = 1000;
  config.reserve_tokens = 200;
  config.keep_recent_tokens = 300;
  const compaction::CompactionConfig engine = make_compaction_config(config);
  EXPECT_EQ(engine.trim_recent_turns, 2u);
  EXPECT_EQ(engine.trim_threshold, 4000u);
  EXPECT_EQ(engine.trim_preview_chars, 200u);
  EXPECT_EQ(engine.keep_recent_tokens, 300u);
  const std::vector<ai::Message> history{user_text("hi")};
  // The limit is the window minus the reserve, 1000 - 200 = 800. A usage of exactly 800 is still
  // within it, so the comparison is strict.
  EXPECT_FALSE(check_compaction_threshold(history, config, ai::TokenUsage{800, 0}));
  // The fourth usage field counts as well: 700 + 101 = 801 is over the limit, while 700 alone
  // would not be.
  EXPECT_TRUE(
      check_compaction_threshold(history, config, ai::TokenUsage{700, 0, std::nullopt, 101}));
  // The switch wins over the numbers: even 5000 tokens in a window of 1000 do not call for a
  // compaction.
  config.enabled = false;
  EXPECT_FALSE(check_compaction_threshold(history, config, ai::TokenUsage{5000, 0}));
}

// Texts of 400 bytes are estimated at 100 tokens each.
std::string filler(char c) { return std::string(400, c); }

// Runs of the loop with a compaction configuration: a 1000-token window
// without reserve, 150 tokens kept verbatim, and a tool whose result is 100
// tokens of 'R'.
struct CompactionRun {
  Harness h;
  // Shared between the test and the configuration, so the prompts can still be read after the
  // configuration was moved into the loop.
  std::shared_ptr<FakeSummaries> summaries = std::make_shared<FakeSummaries>();

  // The input is A, B and C with about 100 tokens each, and a different letter per message lets
  // the tests search a prompt for exactly one of them. The summary and its covered count belong
  // together: the count says how many leading messages the summary already stands for.
  AgentLoopConfig config(std::optional<std::string> summary = std::nullopt,
                         std::size_t covered = 0) {
    AgentLoopConfig config = h.config(
        {user_text(filler('A')), ai::Message(text_reply(filler('B'))), user_text(filler('C'))});
    AgentCompactionConfig compaction;
    compaction.summary = std::move(summary);
    compaction.covered_message_count = covered;
    compaction.summary_generator = summaries;
    compaction.context_window = 1000;
    // Without a reserve the limit is the full 1000 tokens. The usual usage of 10 stays far below
    // it, so a compaction happens only where a test asks for one.
    compaction.reserve_tokens = 0;
    compaction.keep_recent_tokens = 150;
    config.compaction = compaction;
    config.tools = {tool("echo", [](const json&, const tools::ToolContext&) {
      return tools::ToolResult::text(filler('R'));
    })};
    return config;
  }

  // A reply calling the tool whose usage says the context is full.
  void script_big_call(const std::string& id) {
    // The reported 5000 tokens exceed the window although the messages themselves are small, so
    // the threshold follows the reported usage. The id is repeated in the input to make the calls
    // differ from each other and to make them easy to find in a summary prompt.
    h.script(answer(reply({call_block(id, "echo", {{"id", id}})}, ai::TokenUsage{5000, 1})));
  }
};

// Builds the expected prompt with the same function as the product code, so these tests check
// which summary is used and do not depend on its wording.
std::string summary_prompt(std::string_view summary) {
  return compaction::inject_summary_into_prompt("base prompt", summary);
}

// The compaction falls between TurnEnd 1 and TurnStart 2. Its event gives the cut and what is
// left: of A, B, C, the call and its result, 2 go and 3 stay.
TEST(LoopCompaction, ThresholdCompactionRunsBeforeTheNextTurn) {
  CompactionRun r;
  r.script_big_call("c1");
  r.h.script(answer(text_reply("done")));

  auto output = agent_loop(r.config());

  ASSERT_TRUE(output);
  EXPECT_THAT(r.h.recorder.outline(),
              ElementsAre("AgentStart", "TurnStart 1", "MessageComplete", "Usage 5000",
                          "ToolStart c1 echo {\"id\":\"c1\"}", "ToolEnd c1 ok", "TurnEnd 1",
                          "Compaction Threshold 2 3", "TurnStart 2", "MessageComplete", "Usage 10",
                          "TurnEnd 2", "AgentEnd completed"));
  ASSERT_EQ(r.summaries->prompts.size(), 1u);
  EXPECT_THAT(r.summaries->prompts[0], HasSubstr(filler('A')));
  EXPECT_THAT(r.summaries->prompts[0], HasSubstr(filler('B')));
  // C lies behind the cut and is still sent verbatim, so it must not be summarised too.
  EXPECT_THAT(r.summaries->prompts[0], Not(HasSubstr(filler('C'))));
  const ai::StreamOptions& second = r.h.requests().at(1);
  EXPECT_EQ(second.system_prompt, summary_prompt("summary 1"));
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(second.messages[0], user_text(filler('C')));
  // The history is the shortened one: C, the call, its result and the answer. The added messages
  // are not affected by the cut, so a caller can still append all three to its own log.
  EXPECT_EQ(output->history.size(), 4u);
  EXPECT_EQ(output->added_messages.size(), 3u);
  EXPECT_EQ(output->summary, "summary 1");
  EXPECT_EQ(output->covered_message_count, 2u);
  EXPECT_EQ(output->compacted_message_total, 2u);
}

// A configured compacted total counts on, but the covered count still means
// leading messages of the input history and the added messages.
TEST(LoopCompaction, ConfiguredTotalIsNoPartOfTheCoveredCount) {
  CompactionRun r;
  r.script_big_call("c1");
  r.h.script(answer(text_reply("done")));
  AgentLoopConfig config = r.config();
  config.compaction->compacted_message_total = 7;

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  // The total becomes 7 + 2 = 9, but the covered count stays at the 2 messages cut in this run.
  EXPECT_EQ(output->covered_message_count, 2u);
  EXPECT_EQ(output->compacted_message_total, 9u);
}

// The first cut removes A and B. The second turn then brings the history to C, call c1, its
// result, call c2 and its result, of which the second cut removes three, so the coverage adds up
// to 2 + 3 = 5.
TEST(LoopCompaction, TwoCompactionsInOneRunAddUpTheirCoverage) {
  CompactionRun r;
  r.script_big_call("c1");
  r.script_big_call("c2");
  r.h.script(answer(text_reply("done")));

  auto output = agent_loop(r.config());

  ASSERT_TRUE(output);
  const auto outline = r.h.recorder.outline();
  EXPECT_THAT(outline, ::testing::Contains("Compaction Threshold 2 3"));
  EXPECT_THAT(outline, ::testing::Contains("Compaction Threshold 3 2"));
  ASSERT_EQ(r.summaries->prompts.size(), 2u);
  // The update covers exactly the messages between the two cuts: the third
  // input message, the first call and its result.
  const std::string& update = r.summaries->prompts[1];
  EXPECT_THAT(update, HasSubstr("summary 1"));
  EXPECT_THAT(update, HasSubstr(filler('C')));
  EXPECT_THAT(update, HasSubstr("[tool_use:echo] {\"id\":\"c1\"}"));
  EXPECT_THAT(update, HasSubstr(filler('R')));
  EXPECT_THAT(update, Not(HasSubstr("\"c2\"")));
  // B is represented by "summary 1" in the same prompt; sending it again would summarise it twice.
  EXPECT_THAT(update, Not(HasSubstr(filler('B'))));
  EXPECT_EQ(r.h.requests().at(2).system_prompt, summary_prompt("summary 2"));
  EXPECT_EQ(output->summary, "summary 2");
  EXPECT_EQ(output->covered_message_count, 5u);
  // Input (3) plus added (5) is the stored log; the summary covers its first 5.
  EXPECT_EQ(output->added_messages.size(), 5u);
  // What remains is call c2, its result and the final answer.
  EXPECT_EQ(output->history.size(), 3u);
}

// The stored summary covers A, B and C. The first cut of 2 stays within that, so no generator call
// is needed and one covered message, C, is left at the front. The second cut of 3 goes beyond it,
// and now the summary has to be updated.
TEST(LoopCompaction, StoredSummaryCoveringMoreThanTheCutIsReused) {
  CompactionRun r;
  r.script_big_call("c1");
  r.script_big_call("c2");
  r.h.script(answer(text_reply("done")));

  auto output = agent_loop(r.config("stored", 3));

  ASSERT_TRUE(output);
  EXPECT_EQ(r.h.requests().at(0).system_prompt, summary_prompt("stored"));
  // The first compaction (cut 2) reuses the stored summary; the second (cut 3)
  // updates it with the messages the stored summary did not cover yet.
  EXPECT_EQ(r.h.requests().at(1).system_prompt, summary_prompt("stored"));
  // Two compactions but a single prompt: the reuse in the first one did not ask the generator.
  ASSERT_EQ(r.summaries->prompts.size(), 1u);
  const std::string& update = r.summaries->prompts[0];
  EXPECT_THAT(update, HasSubstr("stored"));
  // C is part of the second cut but is already covered by the stored summary, so only call c1 and
  // its result are new in the update.
  EXPECT_THAT(update, Not(HasSubstr(filler('C'))));
  EXPECT_THAT(update, HasSubstr("[tool_use:echo] {\"id\":\"c1\"}"));
  EXPECT_THAT(update, HasSubstr(filler('R')));
  EXPECT_EQ(output->summary, "summary 1");
  EXPECT_EQ(output->covered_message_count, 5u);
}

TEST(LoopCompaction, CompactionWithoutACutStillReportsAndRebuildsThePrompt) {
  CompactionRun r;
  r.script_big_call("c1");
  r.h.script(answer(text_reply("done")));
  AgentLoopConfig config = r.config("stored", 1);
  // More tokens are to be kept than the history has, so the usage crosses the limit but there is
  // nothing to cut. The event then reports 0 removed and 5 kept.
  config.compaction->keep_recent_tokens = 100000;
  auto echo = ok_tool("echo");
  echo->snippet = "echoes";
  config.tools = {echo};

  auto output = agent_loop(std::move(config));

  ASSERT_TRUE(output);
  EXPECT_THAT(r.h.recorder.outline(), ::testing::Contains("Compaction Threshold 0 5"));
  EXPECT_TRUE(r.summaries->prompts.empty());
  // The rebuilt prompt must contain the tool guidelines as well as the stored summary; rebuilding
  // it from the base prompt alone would lose them.
  EXPECT_EQ(r.h.requests().at(1).system_prompt,
            compaction::inject_summary_into_prompt(
                "base prompt\n\n# Tool guidelines\n- echo: echoes", "stored"));
  EXPECT_EQ(r.h.requests().at(1).messages.size(), 5u);
  EXPECT_EQ(output->summary, "stored");
  // Since nothing was cut, the coverage stays at the configured 1 message.
  EXPECT_EQ(output->covered_message_count, 1u);
}

// A generator error, and a summary that is empty or white space (which
// would drop the messages before the cut without a trace), fail the
// compaction: nothing changes.
TEST(LoopCompaction, FailedThresholdCompactionChangesNothing) {
  for (base::Result<std::string> answer_of_generator :
       {base::Result<std::string>(base::Err(std::string("boom"))), base::Result<std::string>(""),
        base::Result<std::string>(" \n\t")}) {
    CompactionRun r;
    // A queued answer is used in place of the numbered "summary 1" that the fake gives otherwise.
    r.summaries->answers.push_back(answer_of_generator);
    r.script_big_call("c1");
    r.h.script(answer(text_reply("done")));

    auto output = agent_loop(r.config());

    ASSERT_TRUE(output);
    for (const std::string& line : r.h.recorder.lines())
      EXPECT_THAT(line, Not(HasSubstr("Compaction")));
    // The generator was asked once, so the compaction was really tried and then given up.
    EXPECT_EQ(r.summaries->prompts.size(), 1u);
    EXPECT_EQ(r.h.requests().at(1).system_prompt, "base prompt");
    // The next turn goes out with all five messages and the plain prompt. A compaction by
    // threshold is only a precaution, so its failure does not end the run.
    EXPECT_EQ(r.h.requests().at(1).messages.size(), 5u);
    EXPECT_EQ(output->summary, std::nullopt);
    EXPECT_EQ(output->covered_message_count, 0u);
    EXPECT_EQ(output->compacted_message_total, 0u);
  }
}

// Unlike a failed threshold compaction, a failure here ends the run, because the request is known
// not to fit. The cases cover a rescue, a second overflow, a generator error and a blank summary.
TEST(LoopCompaction, OverflowOnANormalTurnCompactsAndCallsOnceMore) {
  struct Case {
    const char* name;
    bool second_overflow;
    bool summary_fails;
    std::optional<std::string> error;
    // Used only where summary_fails is set; the last case replaces this error with a blank text,
    // which has to count as a failure too.
    base::Result<std::string> summary = base::Err(std::string("boom"));
  };
  const Case cases[] = {
      {"recovered", false, false, std::nullopt},
      {"overflow again", true, false, "Context window overflow: prompt is too long (2)"},
      {"compaction failed", false, true, "Context overflow and compaction failed: boom"},
      {"blank summary", false, true,
       "Context overflow and compaction failed: the summary generator wrote an empty summary",
       std::string("  ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionRun r;
    if (c.summary_fails) r.summaries->answers.push_back(c.summary);
    r.h.script(fail(ai::LlmError::context_overflow("prompt is too long")));
    // After one compaction there is one more call. If that overflows again, its error is final,
    // which the "(2)" in the message makes visible.
    if (c.second_overflow) {
      r.h.script(fail(ai::LlmError::context_overflow("prompt is too long (2)")));
    } else {
      r.h.script(answer(text_reply("fits")));
    }

    auto output = agent_loop(r.config());

    if (c.error) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().message, *c.error);
      EXPECT_EQ(r.h.recorder.lines().back(), "AgentEnd error " + *c.error);
    } else {
      ASSERT_TRUE(output);
      // The compaction and the repeated call belong to the same turn: there is no second
      // TurnStart, and the failed first call leaves no event of its own.
      EXPECT_THAT(r.h.recorder.lines(),
                  ElementsAre("AgentStart", "TurnStart 1", "Compaction Overflow 2 1",
                              "MessageComplete", "Usage 10", "TurnEnd 1", "AgentEnd completed"));
      EXPECT_EQ(output->covered_message_count, 2u);
    }
    const int compactions = static_cast<int>(std::count_if(
        r.h.recorder.events.begin(), r.h.recorder.events.end(), [](const AgentEvent& e) {
          return std::holds_alternative<AgentEvent::Compaction>(e.value);
        }));
    // The case with the second overflow also counts one compaction, because that compaction
    // succeeded before the repeated call failed.
    EXPECT_EQ(compactions, c.summary_fails ? 0 : 1);
    if (!c.summary_fails) {
      ASSERT_EQ(r.h.requests().size(), 2u);
      EXPECT_THAT(r.h.requests()[1].messages, ElementsAre(user_text(filler('C'))));
      EXPECT_EQ(r.h.requests()[1].system_prompt, summary_prompt("summary 1"));
    } else {
      // Without a usable summary the model is not called again.
      EXPECT_EQ(r.h.requests().size(), 1u);
    }
  }
}

// Combines the retry after a blank reply with an overflow. The instruction belongs to the request
// and not to the history, so it has to be put back at the end after the history was cut.
TEST(LoopCompaction, OverflowOnTheFinalReplyRetryKeepsTheInstructionLast) {
  CompactionRun r;
  r.h.script(answer(text_reply(" ")));
  r.h.script(fail(ai::LlmError::context_overflow("maximum context length exceeded")));
  r.h.script(answer(text_reply("final")));

  auto output = agent_loop(r.config());

  ASSERT_TRUE(output);
  EXPECT_THAT(r.h.recorder.lines(),
              ElementsAre("AgentStart", "TurnStart 1", "Usage 10", "TurnEnd 1", "TurnStart 2",
                          "Compaction Overflow 2 1", "MessageComplete", "Usage 10", "TurnEnd 2",
                          "AgentEnd completed"));
  ASSERT_EQ(r.h.requests().size(), 3u);
  const ai::Message user_instruction = user_text(std::string(kFinalReplyInstruction));
  EXPECT_EQ(r.h.requests()[1].messages.back(), user_instruction);
  // A, B, C and the instruction make four. The compaction event still says 2 removed and 1 kept,
  // as the instruction is not counted.
  EXPECT_EQ(r.h.requests()[1].messages.size(), 4u);
  EXPECT_THAT(r.h.requests()[2].messages, ElementsAre(user_text(filler('C')), user_instruction));
  // The repeated call is still the final reply call, so the tools stay withheld.
  EXPECT_EQ(r.h.requests()[2].tools, std::nullopt);
  // Only C and the merged answer are left; the instruction was not stored.
  ASSERT_EQ(output->history.size(), 2u);
  EXPECT_EQ(output->history[0], user_text(filler('C')));
}

// Through the real clients on a loopback server: only the server's error
// answer (an error status or an error event) can report an overflow. A whole
// JSON message where a stream belongs names "input_tokens" in the error that
// quotes it, yet it is no overflow; nor is a reply without a body, which is
// not asked for again either.
TEST(LoopCompaction, OnlyAnErrorAnswerIsAnOverflow) {
  using test::Reply;
  // A complete answer with a high token count. The error text quotes it, so a search for words
  // like "input_tokens" in the error would wrongly take it for an overflow.
  const std::string message =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text",)"
      R"("text":"hi"}],"model":"m","stop_reason":"end_turn","usage":{"input_tokens":300000,)"
      R"("output_tokens":1}})";
  const Reply no_content{.pieces = {"HTTP/1.1 204 No Content\r\n\r\n"}, .raw = true};
  struct Case {
    const char* name;
    ai::ProviderType type;
    Reply reply;
    std::optional<std::string> error;  // absent: compacted and asked again
  };
  const Case cases[] = {
      {"a whole JSON message", ai::ProviderType::kAnthropic, test::json_reply(message),
       "HTTP request failed: HTTP 200 with content type application/json, not an event stream: " +
           message},
      {"anthropic: 204", ai::ProviderType::kAnthropic, no_content,
       "HTTP request failed: HTTP 204 with no body"},
      {"chat completions: 204", ai::ProviderType::kOpenAICompatible, no_content,
       "HTTP request failed: HTTP 204 with no body"},
      {"gemini: 204", ai::ProviderType::kGoogle, no_content,
       "HTTP request failed: HTTP 204 with no body"},
      {"an error status naming the limit", ai::ProviderType::kAnthropic,
       test::json_reply(R"({"type":"error","error":{"type":"invalid_request_error",)"
                        R"("message":"prompt is too long: 300000 tokens > 200000 maximum"}})",
                        400),
       std::nullopt},
      {"an error event naming the limit",
       ai::ProviderType::kAnthropic,
       {.headers = {{"content-type", "text/event-stream"}},
        .pieces = {"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
                   "\"invalid_request_error\",\"message\":\"input length and max_tokens "
                   "exceed context limit\"}}\n\n"}},
       std::nullopt},
  };
  // The smallest event stream needed for the answer "fits": start of the message, one text block
  // with one delta, and the end of the message.
  const std::string fits =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"fits\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackServer server;
    server.push(c.reply);
    // The second answer is queued only where a second request is expected; the other cases must
    // stop after the first.
    if (!c.error)
      server.push({.headers = {{"content-type", "text/event-stream"}}, .pieces = {fits}});
    CompactionRun r;
    AgentLoopConfig config = r.config();
    ai::ProviderConfig provider;
    provider.provider_type = c.type;
    provider.api_key = "k";
    provider.base_url = server.url("");
    // Only the model provider is replaced. The summaries still come from the fake generator, so
    // the requests the server counts are model calls alone.
    config.provider = ai::create_provider(provider);

    auto output = agent_loop(std::move(config));

    const std::vector<std::string> lines = r.h.recorder.lines();
    const auto compactions = std::count(lines.begin(), lines.end(), "Compaction Overflow 2 1");
    if (c.error) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().message, *c.error);
      EXPECT_EQ(compactions, 0);
      EXPECT_TRUE(r.summaries->prompts.empty());
      // One request also shows that an empty or unsuitable answer is not simply asked for again.
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_TRUE(output) << output.error().message;
      EXPECT_EQ(compactions, 1);
      // The first request overflowed and the second one was sent after the compaction.
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

}  // namespace compaction_hooks_test
}  // namespace tessaron::agent
