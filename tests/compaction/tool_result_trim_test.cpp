/*
 * Checks how long tool results are replaced by a short note with a preview, at three levels.
 * trim_tool_result_text decides for one text, trim_tool_result_content does the same for a plain
 * string or a block list, and both return nullopt when nothing has to change.
 * trim_old_tool_results works on a whole history and touches only the results before the recent
 * user turns. The threshold is measured in bytes but the preview in characters, which matters for
 * text that is not ASCII.
 */
#include "compaction/tool_result_trim.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compaction/test_history.h"

namespace tessaron::compaction {
namespace tool_result_trim_test {

using namespace testing;  // NOLINT

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// length is the size of the whole text in bytes. shown is the number of characters taken for the
// preview before white space is trimmed off, so it can be larger than what is printed. An empty
// preview drops the blank line in front of it as well.
std::string trimmed_form(std::size_t length, std::size_t shown, std::string_view preview) {
  std::string out = "[旧工具结果已裁剪]\n原始长度约 " + std::to_string(length) +
                    " chars，仅保留前 " + std::to_string(shown) + " chars 预览。";
  if (!preview.empty()) out += "\n\n" + std::string(preview);
  return out;
}

TEST(TrimToolResultText, Table) {
  const std::string ascii = repeat("0123456789", 500);  // 5000 bytes
  const std::string chinese = repeat("汉", 1500);       // 4500 bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t threshold;
    std::size_t preview_chars;
    std::optional<std::string> expected;
  };
  // A text must be longer than the threshold: 4000 bytes stay, 4001 do not. In the row "preview
  // trimmed" the first 8 characters are three spaces, a line feed and 0123; trimming leaves 0123,
  // but the note still says 8. A preview limit past the end reports the real count, which is 6 for
  // "abcdef".
  const std::vector<Case> cases = {
      {"usual settings", ascii, 4000, 200, trimmed_form(5000, 200, ascii.substr(0, 200))},
      {"exactly the threshold stays", ascii.substr(0, 4000), 4000, 200, std::nullopt},
      {"one byte more is trimmed", ascii.substr(0, 4001), 4000, 200,
       trimmed_form(4001, 200, ascii.substr(0, 200))},
      {"bytes are counted, characters previewed", chinese, 4000, 200,
       trimmed_form(4500, 200, repeat("汉", 200))},
      {"preview trimmed", "   \n" + ascii, 10, 8, trimmed_form(5004, 8, "0123")},
      {"white-space preview leaves two lines", repeat(" ", 300) + "x", 10, 200,
       trimmed_form(301, 200, "")},
      {"no preview", ascii, 10, 0, trimmed_form(5000, 0, "")},
      {"preview longer than the text", "abcdef", 3, 200, trimmed_form(6, 6, "abcdef")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_tool_result_text(c.text, c.threshold, c.preview_chars), c.expected) << c.name;
  }
}

TEST(TrimToolResultContent, BlockLists) {
  const std::string long_text(50, 'a');
  // Neither block is over 50 bytes by itself, but the texts are joined with a line feed before
  // they are measured: 50 + 1 + 1 = 52. The result is again a block list, now with a single text.
  const ai::ToolResultContent joined(ai::ToolResultContent::Blocks{
      ai::ToolResultBlock::Text{long_text}, ai::ToolResultBlock::Text{"b"}});
  const std::optional<ai::ToolResultContent> trimmed = trim_tool_result_content(joined, 50, 60);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(*trimmed, ai::ToolResultContent(ai::ToolResultContent::Blocks{
                          ai::ToolResultBlock::Text{trimmed_form(52, 52, long_text + "\nb")}}));

  // An image in the list keeps the whole result as it is, even with 10000 bytes of text beside it,
  // since a text note could not stand in for the image.
  const ai::ToolResultContent with_image(ai::ToolResultContent::Blocks{
      ai::ToolResultBlock::Text{std::string(10000, 'a')}, ai::ToolResultBlock::Image{png()}});
  EXPECT_EQ(trim_tool_result_content(with_image, 50, 60), std::nullopt);

  EXPECT_EQ(trim_tool_result_content(ai::ToolResultContent("short"), 50, 60), std::nullopt);
  // Plain string content stays a plain string, so trimming keeps the form of the content.
  EXPECT_EQ(trim_tool_result_content(ai::ToolResultContent(long_text + "!"), 50, 5),
            ai::ToolResultContent(trimmed_form(51, 5, "aaaaa")));
}

// Supplies one shared history with results on both sides of the boundary. big_ is over the usual
// threshold of 4000 and small_ is exactly at it, so small_ is the longest text that must survive.
// Each call of three_turns builds a new vector, which a test may change freely.
class TrimOldToolResults : public ::testing::Test {
 protected:
  const std::string big_ = std::string(5000, 'x');
  const std::string small_ = std::string(4000, 'y');

  // Three user turns (indices 0, 3, 6), results at 2, 5 and 8.
  std::vector<ai::Message> three_turns() const {
    // The message at 6 holds only an image and still counts as a turn, while those at 5 and 8 hold
    // only results and do not.
    return {user_text("one"),
            tool_call("c1", "read", {{"p", 1}}),
            user_blocks({result_block("c1", ai::ToolResultContent(big_), true), text_block("note"),
                         result_block("c1b", ai::ToolResultContent(small_))}),
            user_blocks({text_block("two")}),
            tool_call("c2", "read", {{"p", 2}}),
            tool_results("c2", big_),
            user_blocks({image_block()}),
            tool_call("c3", "read", {{"p", 3}}),
            tool_results("c3", big_)};
  }
};

TEST_F(TrimOldToolResults, TrimsOnlyBeforeTheSecondToLastUserTurn) {
  const std::vector<ai::Message> input = three_turns();
  // Two recent turns put the boundary at index 3. Before it only c1 is over 4000 bytes; c2 and c3
  // are just as long but lie behind the boundary.
  const std::vector<ai::Message> out = trim_old_tool_results(input, 2, 4000, 200);
  ASSERT_EQ(out.size(), input.size());
  std::vector<ai::Message> expected = input;
  // Only the content of c1 is replaced. Its id and error flag stay, and so do the other blocks and
  // their order.
  expected[2] = user_blocks(
      {result_block("c1", ai::ToolResultContent(trimmed_form(5000, 200, big_.substr(0, 200))),
                    true),
       text_block("note"), result_block("c1b", ai::ToolResultContent(small_))});
  EXPECT_EQ(out, expected);
  EXPECT_EQ(input, three_turns());  // the input is untouched
}

TEST_F(TrimOldToolResults, LeavesHistoriesAloneThatHaveTooFewTurnsOrNoLimits) {
  // If the result-only message appended below counted as a turn, the boundary would move to index
  // 3 and c1 at index 2 would be trimmed.
  std::vector<ai::Message> two_turns = three_turns();
  two_turns.erase(two_turns.begin() + 6, two_turns.end());  // turns at 0 and 3
  // Result-only user messages are no turns, so they do not push the boundary.
  two_turns.push_back(tool_results("c9", big_));
  struct Case {
    const char* name;
    std::vector<ai::Message> history;
    std::size_t recent_turns;
    std::size_t threshold;
  };
  // A zero for recent_turns or for the threshold switches trimming off; it does not mean that
  // everything is trimmed. With a threshold of 5000 the long results are exactly at the limit,
  // which is not over it.
  const std::vector<Case> cases = {
      {"two user turns", two_turns, 2, 4000},
      {"one user turn",
       {user_text("only"), tool_call("c", "r", {}), tool_results("c", big_)},
       2,
       4000},
      {"recent_turns 0", three_turns(), 0, 4000},
      {"threshold 0", three_turns(), 2, 0},
      {"more recent turns than exist", three_turns(), 3, 4000},
      {"nothing over the threshold", three_turns(), 2, 5000},
      {"empty history", {}, 2, 4000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_old_tool_results(c.history, c.recent_turns, c.threshold, 200), c.history)
        << c.name;
  }
}

TEST_F(TrimOldToolResults, RecentTurnsOneMovesTheBoundaryToTheLastTurn) {
  const std::vector<ai::Message> out = trim_old_tool_results(three_turns(), 1, 4000, 0);
  // Works only for a user message with a block list that starts with a tool result, since std::get
  // throws on any other shape. At index 2 the first block is c1, so c1b is not looked at.
  const auto result_text = [&out](std::size_t index) {
    const auto& user = std::get<ai::Message::User>(out[index].value);
    const auto& blocks = std::get<ai::UserContent::Blocks>(user.content.value);
    return std::get<ai::UserContentBlock::ToolResult>(blocks.front().value).content.as_text();
  };
  // The boundary is now index 6, so the results at 2 and 5 are both trimmed and the one at 8 is
  // kept.
  EXPECT_EQ(result_text(2), trimmed_form(5000, 0, ""));
  EXPECT_EQ(result_text(5), trimmed_form(5000, 0, ""));
  EXPECT_EQ(result_text(8), big_);
}

}  // namespace tool_result_trim_test
}  // namespace tessaron::compaction
