/*
 * Checks that text appended in pieces of any tested size comes back whole and in order, whether it
 * is taken, viewed or joined to a string. Each test builds the same text in a plain string or from
 * the same generator and compares the two. The sizes are chosen around the head limit and around
 * multiples of 1 MiB. The object is used again after being emptied, which must leave nothing
 * behind.
 */
#include "ai/text_parts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tessaron::ai {
namespace text_parts_test {

constexpr std::size_t kMiB = 1024 * 1024;

// `size` bytes that differ from one position to the next, so that a piece
// copied to the wrong place shows.
std::string text_of(std::size_t size, std::size_t seed) {
  // The step of 7 shares no factor with 26, so all letters occur before the pattern repeats; seed
  // 0 starts "aho". The seed shifts the start, so neighbouring pieces differ too.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return out;
}

TEST(TextParts, HandsBackExactlyWhatWasAppended) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;  // sizes, in order; 0 is an empty piece
  };
  const Case cases[] = {
      {"nothing", {}},
      {"only empty pieces", {0, 0}},
      {"a short text", {5, 0, 17, 1}},
      {"just up to the start's limit", {TextParts::kHeadBytes - 10, 10}},
      {"one byte past it", {TextParts::kHeadBytes, 1}},
      {"many small pieces over several blocks", std::vector<std::size_t>(100000, 58)},
      {"a huge first piece, then small ones", {3 * kMiB + 5, 58, 58}},
      {"a piece larger than a block after others", {100, 70000, 5 * kMiB, 3}},
      {"pieces that straddle block ends", {kMiB + 3, kMiB + 5, kMiB + 7, 2 * kMiB - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextParts parts;
    std::string expected;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string piece = text_of(c.pieces[i], i);
      parts.append(piece);
      expected += piece;
      ASSERT_EQ(parts.size(), expected.size());
    }
    EXPECT_EQ(parts.empty(), expected.empty());
    const std::string whole = parts.take();
    EXPECT_TRUE(whole == expected) << whole.size() << " bytes, expected " << expected.size();
    EXPECT_TRUE(parts.empty());
    // A second take finds nothing left.
    EXPECT_EQ(parts.take(), "");
  }
}

TEST(TextParts, ViewJoinsAndAppendingGoesOnAfterIt) {
  TextParts parts;
  std::string expected;
  for (std::size_t i = 0; i < 3; ++i) {
    // A round adds 20000 pieces of 40 to 89 bytes, about 1.29 million bytes, so each passes 1 MiB
    // before the text is viewed.
    for (std::size_t k = 0; k < 20000; ++k) {
      const std::string piece = text_of(40 + k % 50, i * 100000 + k);
      parts.append(piece);
      expected += piece;
    }
    ASSERT_TRUE(parts.view() == expected) << "round " << i;
    ASSERT_EQ(parts.size(), expected.size());
  }
  parts.append("tail");
  expected += "tail";
  EXPECT_TRUE(parts.take() == expected);

  // Cleared, it starts afresh.
  parts.append(text_of(3 * kMiB, 9));
  parts.clear();
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(parts.view(), "");
  parts.append("again");
  EXPECT_EQ(parts.take(), "again");
}

TEST(TextParts, JoinTextTakesOverOrAppends) {
  TextParts parts;
  std::string target;
  parts.append(text_of(3 * kMiB, 1));
  join_text(target, parts);
  EXPECT_TRUE(target == text_of(3 * kMiB, 1));
  EXPECT_TRUE(parts.empty());
  parts.append("!");
  // The target now holds text, so this join has to append, while the first one met an empty
  // target.
  join_text(target, parts);
  EXPECT_EQ(target.size(), 3 * kMiB + 1);
  EXPECT_EQ(target.back(), '!');
}

}  // namespace text_parts_test
}  // namespace tessaron::ai
