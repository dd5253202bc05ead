/*
 * Pins the text forms of two enums, the ownership of an event's payload and the defaults of
 * PreToolUseResult. The enum tests walk one table in both directions, so each listed value has to
 * survive the trip to text and back, and a second list shows that near misses give nullopt. The
 * event tests build an AgentEvent from one of its nested alternatives and look inside through the
 * variant in its value member.
 */
#include "agent/events.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tessaron::agent {
namespace events_test {

TEST(ToolBlockSourceText, WritesAndReadsExactly) {
  struct Case {
    ToolBlockSource source;
    const char* text;
  };
  const Case cases[] = {{ToolBlockSource::ExplicitHumanDeny, "explicit_human_deny"},
                        {ToolBlockSource::PolicyDeny, "policy_deny"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tool_block_source_text(c.source), c.text);
    EXPECT_EQ(tool_block_source_from_text(c.text), c.source) << c.text;
  }
  // The match is exact: other letter case, a trailing space, a prefix and the enumerator's
  // spelling are refused, not mapped to the nearest value.
  for (const char* text : {"Policy_deny", "policy_deny ", "", "explicit", "ExplicitHumanDeny"}) {
    EXPECT_EQ(tool_block_source_from_text(text), std::nullopt) << text;
  }
}

TEST(CompactionReasonText, VariantNamesWithCapitalFirstLetter) {
  struct Case {
    CompactionReason reason;
    const char* text;
  };
  const Case cases[] = {{CompactionReason::kThreshold, "Threshold"},
                        {CompactionReason::kOverflow, "Overflow"}};
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_reason_text(c.reason), c.text);
    EXPECT_EQ(compaction_reason_from_text(c.text), c.reason) << c.text;
  }
  for (const char* text : {"threshold", "overflow", "OVERFLOW", ""}) {
    EXPECT_EQ(compaction_reason_from_text(text), std::nullopt) << text;
  }
}

TEST(AgentEvent, ToolBlockedNeedsNeitherReasonNorSource) {
  AgentEvent event = AgentEvent::ToolBlocked{"toolu_1", "write", {{"path", "a"}}, {}, {}};
  const auto* blocked = std::get_if<AgentEvent::ToolBlocked>(&event.value);
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->reason, std::nullopt);
  EXPECT_EQ(blocked->source, std::nullopt);
}

TEST(AgentEvent, OwnsItsPayloadAfterTheSourceChanges) {
  tools::ToolResult progress = tools::ToolResult::text("50%");
  nlohmann::json input = {{"command", "make"}};
  AgentEvent event = AgentEvent::ToolUpdate{"toolu_2", "bash", input, progress};
  // Both sources change after the event is built, so an event holding references would show "rm"
  // or an empty result below.
  input["command"] = "rm";
  progress.content.clear();
  AgentEvent copy = event;
  const auto& update = std::get<AgentEvent::ToolUpdate>(copy.value);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(update.input, (nlohmann::json{{"command", "make"}}));
  EXPECT_EQ(update.result, tools::ToolResult::text("50%"));
  EXPECT_EQ(copy, event);
}

TEST(PreToolUseResult, DefaultLetsTheCallRunUnchanged) {
  PreToolUseResult pass;
  EXPECT_FALSE(pass.blocked);
  EXPECT_EQ(pass.reason, std::nullopt);
  EXPECT_EQ(pass.updated_input, std::nullopt);
  EXPECT_EQ(pass.source, std::nullopt);

  PreToolUseResult rewrite{false, std::nullopt, nlohmann::json{{"path", "b"}}, std::nullopt};
  EXPECT_FALSE(rewrite.blocked);
  EXPECT_EQ(rewrite.updated_input, (nlohmann::json{{"path", "b"}}));
}

}  // namespace events_test
}  // namespace tessaron::agent
