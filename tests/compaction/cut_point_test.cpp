/*
 * Pins where a history may be split into an older part and a recent part that is kept.
 * find_cut_point adds up estimated tokens from the last message backwards until keep is reached,
 * which gives an index j, and then looks for a place where the kept part may begin: a user turn,
 * or a tool call directly followed by its results. It searches forward from j first, then back for
 * a pair, then back for a user turn, and falls to 0 if it finds none. The second test covers the
 * two predicates by themselves.
 */
#include "compaction/cut_point.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compaction/history_shape.h"
#include "compaction/test_history.h"

namespace tessaron::compaction {
namespace cut_point_test {

using namespace testing;  // NOLINT

// A text of `tokens` estimated tokens.
std::string tokens(std::size_t count) { return std::string(4 * count, 'a'); }

// The name "rd" and the input null, written out as four letters, make 6 bytes, which round up to 2
// at four bytes a token.
ai::Message call() { return tool_call("c", "rd", nullptr); }  // 2 tokens
// One token, so a call and its result weigh 3 together in the sums of the table.
ai::Message result() { return tool_results("c", tokens(1)); }

TEST(FindCutPoint, Table) {
  struct Case {
    const char* name;
    std::vector<ai::Message> history;
    std::uint32_t keep;
    std::size_t cut;
  };
  // In the row "inside a tool exchange" the sizes are 9, 2, 1, 2, 1, 1. Summed from the end with
  // keep 5 they give 1, 2, 4, 5, so j is 2. That is a result, which must not be parted from its
  // call, so the cut moves forward to the call at 3.
  const std::vector<Case> cases = {
      {"empty history", {}, 10, 0},
      {"total stays below keep", {user_text(tokens(3)), assistant_text(tokens(3))}, 7, 0},
      {"keep reached exactly on a user turn",
       {user_text(tokens(5)), assistant_text(tokens(5)), user_text(tokens(5)),
        assistant_text(tokens(5))},
       10,
       2},
      {"inside a tool exchange: forward to the next pair",
       {user_text(tokens(9)), call(), result(), call(), result(), assistant_text(tokens(1))},
       5,
       3},
      {"forward to the next user turn",
       {user_text(tokens(9)), call(), result(), user_text(tokens(1)), assistant_text(tokens(1))},
       3,
       3},
      {"j itself is a pair start",
       {user_text(tokens(9)), assistant_text(tokens(9)), call(), result()},
       3,
       2},
      {"nothing ahead: an earlier pair wins over a closer user turn",
       {user_text(tokens(9)), call(), result(), user_text(tokens(1)), assistant_text(tokens(1)),
        assistant_text(tokens(9))},
       9,
       1},
      {"nothing ahead, no pair: nearest earlier user turn",
       {user_text(tokens(1)), assistant_text(tokens(1)), user_text(tokens(1)),
        assistant_text(tokens(1)), assistant_text(tokens(9))},
       9,
       2},
      {"nothing at all", {assistant_text(tokens(1)), assistant_text(tokens(9))}, 9, 0},
      {"j is 0 and nothing ahead", {assistant_text(tokens(9)), assistant_text(tokens(1))}, 10, 0},
      {"a call without a following message is no pair",
       {user_text(tokens(1)), assistant_text(tokens(1)), user_text(tokens(1)), call()},
       2,
       2},
      {"results mixed with text make a user turn, not a pair",
       {user_text(tokens(9)), assistant_text(tokens(1)), call(),
        user_blocks({result_block("c", ai::ToolResultContent("r")), text_block("hi")})},
       3,
       3},
      {"keep 0 starts at the last message",
       {user_text("a"), assistant_text("b"), user_text("c")},
       0,
       2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_cut_point(c.history, c.keep), c.cut) << c.name;
  }
}

TEST(HistoryShape, UserTurnsAndPairs) {
  EXPECT_TRUE(is_user_turn(user_text("")));
  EXPECT_TRUE(is_user_turn(user_blocks({image_block()})));
  EXPECT_TRUE(
      is_user_turn(user_blocks({result_block("c", ai::ToolResultContent("r")), text_block("")})));
  // A message of nothing but results belongs to the call before it. A text block beside them, even
  // an empty one as above, makes it a user turn.
  EXPECT_FALSE(is_user_turn(user_blocks({result_block("c", ai::ToolResultContent("r"))})));
  EXPECT_FALSE(is_user_turn(user_blocks({})));
  EXPECT_FALSE(is_user_turn(assistant_text("x")));

  // The next three histories each lack one part of a pair: a block in the reply, a call in the
  // assistant message, and a result block in the user message.
  const std::vector<ai::Message> empty_results = {call(), user_blocks({})};
  EXPECT_FALSE(starts_tool_call_pair(empty_results, 0));
  const std::vector<ai::Message> no_call = {assistant_text("x"), result()};
  EXPECT_FALSE(starts_tool_call_pair(no_call, 0));
  const std::vector<ai::Message> text_reply = {call(), user_text("r")};
  EXPECT_FALSE(starts_tool_call_pair(text_reply, 0));
  const std::vector<ai::Message> pair = {call(), result()};
  EXPECT_TRUE(starts_tool_call_pair(pair, 0));
  // Index 1 has no message after it and index 5 lies past the end; both must give false without
  // reading outside the vector.
  EXPECT_FALSE(starts_tool_call_pair(pair, 1));
  EXPECT_FALSE(starts_tool_call_pair(pair, 5));
}

}  // namespace cut_point_test
}  // namespace tessaron::compaction
