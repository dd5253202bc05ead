/*
 * Pins the exact bytes of the JSON lines a host reads for agent events, errors and hook runs.
 * Agent events go through serialize_event and are compared as text; error and hook lines are sent
 * through an OutputSender and read back from its channel in the order they were queued. Whole
 * strings are compared because key order, nulls and left-out fields are all part of what is
 * checked. A missing request id is written as a null "id", never left out.
 */
#include "core/chat/events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "core/chat/output.h"

namespace tessaron::core::chat {
namespace chat_events_test {

using agent::AgentEvent;
using nlohmann::json;

// Uses the lossy dump, which replaces invalid UTF-8; the library's default dump() throws on it.
std::string line(const std::optional<std::string>& id, const AgentEvent& event) {
  return base::dump_lossy(serialize_event(id, event));
}

struct Row {
  AgentEvent event;
  std::string expected;
};

TEST(ChatEventLines, EveryVariantHasItsExactBytes) {
  ai::AssistantMessage message;
  message.content.push_back(ai::ContentBlock::Text{"hi"});
  // The two unset cache counts are left out of the line altogether, whereas `cached` below writes
  // both, with 2 as creation and 3 as read.
  ai::TokenUsage usage{10, 5, std::nullopt, std::nullopt};
  ai::TokenUsage cached{10, 5, 2, 3};
  // Written as b, a on purpose: the expected lines have a before b, since keys are sorted inside
  // tool input too.
  const json input{{"b", 1}, {"a", "x"}};
  // An event without a payload has no "data" key at all, but unset fields inside a payload stay as
  // null, as in agent_end and tool_blocked. Turn 4294967295, the largest 32-bit value, must come
  // out unsigned. Compaction reasons are capitalised, unlike the lower-case end reasons and block
  // sources.
  const std::vector<Row> rows = {
      {AgentEvent::AgentStart{}, R"({"event":"agent_start","id":"7"})"},
      {AgentEvent::AgentEnd{session::AgentEndReason::kCompleted, std::nullopt},
       R"({"data":{"error":null,"reason":"completed"},"event":"agent_end","id":"7"})"},
      {AgentEvent::AgentEnd{session::AgentEndReason::kError, "boom"},
       R"({"data":{"error":"boom","reason":"error"},"event":"agent_end","id":"7"})"},
      {AgentEvent::TurnStart{3}, R"({"data":{"turn":3},"event":"turn_start","id":"7"})"},
      {AgentEvent::TurnEnd{4294967295u},
       R"({"data":{"turn":4294967295},"event":"turn_end","id":"7"})"},
      {AgentEvent::TextDelta{""}, R"({"data":"","event":"text_delta","id":"7"})"},
      {AgentEvent::ThinkingDelta{"h\u00e9\n"},
       "{\"data\":\"h\u00e9\\n\",\"event\":\"thinking_delta\",\"id\":\"7\"}"},
      {AgentEvent::ToolCallStart{"c1"},
       R"({"data":{"tool_id":"c1"},"event":"tool_call_start","id":"7"})"},
      {AgentEvent::ToolUseStart{"c1", "read"},
       R"({"data":{"name":"read","tool_id":"c1"},"event":"tool_use_start","id":"7"})"},
      {AgentEvent::ToolInputDelta{"c1", "{\"a"},
       R"({"data":{"partial_json":"{\"a","tool_id":"c1"},"event":"tool_input_delta","id":"7"})"},
      {AgentEvent::MessageComplete{message},
       R"({"data":{"content":[{"text":"hi","type":"text"}],"stop_reason":null},"event":"message_complete","id":"7"})"},
      {AgentEvent::ToolStart{"c1", "read", input},
       R"({"data":{"id":"c1","input":{"a":"x","b":1},"name":"read"},"event":"tool_start","id":"7"})"},
      {AgentEvent::ToolEnd{"c1", "read", input, tools::ToolResult::text("ok")},
       R"({"data":{"id":"c1","input":{"a":"x","b":1},"name":"read","result":{"content":[{"text":"ok","type":"text"}],"is_error":false}},"event":"tool_end","id":"7"})"},
      {AgentEvent::ToolUpdate{"c1", "read", json(nullptr), tools::ToolResult::error("p")},
       R"({"data":{"id":"c1","input":null,"name":"read","result":{"content":[{"text":"p","type":"text"}],"is_error":true}},"event":"tool_update","id":"7"})"},
      {AgentEvent::ToolBlocked{"c1", "write", json::object(), std::nullopt, std::nullopt},
       R"({"data":{"id":"c1","input":{},"name":"write","reason":null,"source":null},"event":"tool_blocked","id":"7"})"},
      {AgentEvent::ToolBlocked{"c1", "write", json::object(), "blocked by hook",
                               agent::ToolBlockSource::PolicyDeny},
       R"({"data":{"id":"c1","input":{},"name":"write","reason":"blocked by hook","source":"policy_deny"},"event":"tool_blocked","id":"7"})"},
      {AgentEvent::Usage{usage},
       R"({"data":{"input_tokens":10,"output_tokens":5},"event":"usage","id":"7"})"},
      {AgentEvent::Usage{cached},
       R"({"data":{"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"input_tokens":10,"output_tokens":5},"event":"usage","id":"7"})"},
      {AgentEvent::Compaction{agent::CompactionReason::kThreshold, 12, 4},
       R"({"data":{"compacted":12,"reason":"Threshold","recent":4},"event":"compaction","id":"7"})"},
      {AgentEvent::Compaction{agent::CompactionReason::kOverflow, 0, 0},
       R"({"data":{"compacted":0,"reason":"Overflow","recent":0},"event":"compaction","id":"7"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(line("7", row.event), row.expected);
}

TEST(ChatEventLines, NoIdGivesNullAndInvalidUtf8IsReplaced) {
  EXPECT_EQ(line(std::nullopt, AgentEvent::AgentStart{}), R"({"event":"agent_start","id":null})");
  // The byte 0xFF can never occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the "a"
  // before it survives.
  EXPECT_EQ(line(std::nullopt, AgentEvent::TextDelta{"a\xff"}),
            "{\"data\":\"a\xEF\xBF\xBD\",\"event\":\"text_delta\",\"id\":null}");
}

TEST(ChatEventLines, ErrorLinePutsErrorBeforeId) {
  OutputChannel channel;
  const OutputSender sender = channel.sender();
  // Unlike agent events, an error line has no "event" key; a host tells it by "error".
  send_error_response(sender, "7", -2, "missing params");
  send_error_response(sender, std::nullopt, -3, "x");
  EXPECT_EQ(channel.try_receive(), R"({"error":{"code":-2,"message":"missing params"},"id":"7"})");
  EXPECT_EQ(channel.try_receive(), R"({"error":{"code":-3,"message":"x"},"id":null})");
}

TEST(ChatEventLines, RefusedSendIsDroppedSilently) {
  OutputChannel channel;
  OutputSender sender = channel.sender();
  // After this the channel refuses the sender's lines. Sending must then neither throw nor queue
  // anything, since a run may outlive its reader.
  sender.revoke();
  send_error_response(sender, "1", -2, "x");
  EXPECT_EQ(channel.size(), 0u);
}

TEST(ChatEventLines, HookLinesCarryTheRunSummary) {
  hooks::HookRunSummary run;
  run.id = "hook-1";
  run.key = "k";
  run.source_path = "/p/hooks.json";
  run.started_at = 5;
  OutputChannel channel;
  // The notifier fixes the id once, here as none, so both hook lines carry a null "id".
  hooks::HookNotifier notify = make_hook_notifier(std::nullopt, channel.sender());
  notify({hooks::HookRuntimeEvent::Kind::kStarted, run});
  // Changing the same object after the first notify shows that the started line was already
  // written from the values it had then.
  run.status = hooks::HookRunStatus::kCompleted;
  run.completed_at = 9;
  run.duration_ms = 4;
  notify({hooks::HookRuntimeEvent::Kind::kCompleted, run});

  // Built field by field because `run` now holds the completed values. The started line must show
  // a running status, start time 5 and no completion time or duration.
  const std::string summary_started =
      base::dump_lossy(hooks::to_json(hooks::HookRunSummary{run.id,
                                                            run.key,
                                                            run.event_name,
                                                            run.handler_type,
                                                            run.source_path,
                                                            run.source,
                                                            run.display_order,
                                                            hooks::HookRunStatus::kRunning,
                                                            std::nullopt,
                                                            5,
                                                            std::nullopt,
                                                            std::nullopt,
                                                            {}}));
  EXPECT_EQ(channel.try_receive(),
            R"({"data":{"run":)" + summary_started + R"(},"event":"hook.started","id":null})");
  const std::optional<std::string> completed = channel.try_receive();
  // Stops the test when the second line is missing; the dereference below needs it.
  ASSERT_TRUE(completed);
  const json parsed = json::parse(*completed);
  EXPECT_EQ(parsed["event"], "hook.completed");
  EXPECT_EQ(parsed["data"]["run"]["status"], "completed");
  EXPECT_EQ(parsed["data"]["run"]["duration_ms"], 4);
  // Parsing puts object keys in sorted order, so dumping again gives the same bytes only if the
  // line was sorted and compact to begin with.
  EXPECT_EQ(parsed.dump(), *completed);  // keys sorted at every depth
}

}  // namespace chat_events_test
}  // namespace tessaron::core::chat
