/*
 * Checks how a history is written out as one plain text for summarising. A message becomes an
 * entry that starts with its role, its blocks are joined by line feeds, and entries are parted by
 * an empty line. The first test sends one history with many kinds of block through the renderer;
 * the table then takes the limits and odd cases one at a time.
 */
#include "compaction/summary_transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compaction/test_history.h"

namespace tessaron::compaction {
namespace summary_transcript_test {

using namespace testing;  // NOLINT
using nlohmann::json;

TEST(RenderMessagesForSummary, WholeTranscript) {
  // Thinking and redacted thinking must leave no trace in the output. The keys of the call's input
  // come out sorted, so limit stands before path although it is parsed second.
  ai::AssistantMessage reply;
  reply.content = {ai::ContentBlock::Thinking{"hidden", std::nullopt},
                   ai::ContentBlock::Text{"  I will read it.\n"}, ai::ContentBlock::Image{png()},
                   call_block("c1", "read", json::parse(R"({"path": "a.txt", "limit": 5})")),
                   ai::ContentBlock::RedactedThinking{"opaque"}};
  // The fourth and fifth messages have nothing left to show, so they give no entry and no extra
  // empty line. The last one does give an entry, because a tool result is shown even when its text
  // is empty.
  const std::vector<ai::Message> history = {
      user_text("  Read a.txt please \n"),
      reply,
      user_blocks({result_block("c1", ai::ToolResultContent("line 1\nline 2"), true), image_block(),
                   text_block(" \t "), text_block(" thanks ")}),
      assistant({ai::ContentBlock::Thinking{"only thoughts", std::nullopt}}),
      user_text("   "),
      user_blocks({result_block("c2", ai::ToolResultContent(""))}),
  };
  // The error flag of c1 does not appear. An image reads [image] in an assistant message but
  // carries its media type in a user message.
  EXPECT_EQ(render_messages_for_summary(history, 2000),
            "User: Read a.txt please\n"
            "\n"
            "Assistant: I will read it.\n"
            "[image]\n"
            "[tool_use:read] {\"limit\":5,\"path\":\"a.txt\"}\n"
            "\n"
            "User: [tool_result:c1] line 1\nline 2\n"
            "[image:image/png]\n"
            "thanks\n"
            "\n"
            "User: [tool_result:c2] ");
}

TEST(RenderMessagesForSummary, Table) {
  const std::string long_input(600, 'i');
  struct Case {
    const char* name;
    std::vector<ai::Message> history;
    std::size_t max_result_chars;
    std::string expected;
  };
  // In the first cut row the opening {"s":" takes 6 of the 500 characters, so 494 of the 600
  // letters remain and the closing quote and brace are lost. With 493 letters, 汉 is character 500
  // and 字 falls away; a limit of 500 bytes would have split 汉 in the middle.
  const std::vector<Case> cases = {
      {"nothing to render", {}, 2000, ""},
      {"empty user text and thinking only give no entry",
       {user_text(""), assistant({ai::ContentBlock::Thinking{"t", std::nullopt}}), user_blocks({})},
       2000,
       ""},
      {"tool input cut at 500 characters",
       {tool_call("c", "w", {{"s", long_input}})},
       2000,
       "Assistant: [tool_use:w] " + ("{\"s\":\"" + long_input).substr(0, 500)},
      {"tool input cut between characters",
       {tool_call("c", "w", {{"s", std::string(493, 'a') + "汉字"}})},
       2000,
       "Assistant: [tool_use:w] {\"s\":\"" + std::string(493, 'a') + "汉"},
      {"tool result cut at max_result_chars characters",
       {tool_results("c", "汉字汉字汉字")},
       4,
       "User: [tool_result:c] 汉字汉字"},
      {"tool result text not trimmed",
       {tool_results("c", "  x  ")},
       2000,
       "User: [tool_result:c]   x  "},
      {"block-list result joined by line feeds, images left out",
       {user_blocks(
           {result_block("c", ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{"a"},
                                                            ai::ToolResultBlock::Image{png()},
                                                            ai::ToolResultBlock::Text{"b"}})})},
       2000,
       "User: [tool_result:c] a\nb"},
      {"two results in one message",
       {user_blocks({result_block("1", ai::ToolResultContent("r1")),
                     result_block("2", ai::ToolResultContent("r2"))})},
       2000,
       "User: [tool_result:1] r1\n[tool_result:2] r2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_messages_for_summary(c.history, c.max_result_chars), c.expected) << c.name;
  }
}

}  // namespace summary_transcript_test
}  // namespace tessaron::compaction
