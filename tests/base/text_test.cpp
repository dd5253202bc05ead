/*
 * Checks UTF-8 text helpers byte for byte: lossy decoding and validation, replacement, NUL search,
 * encoding, trimming, splitting and lower-casing. The tests walk tables of inputs and expected
 * bytes, written as hex escapes where the exact encoding matters, and tag failures with the case's
 * name, size or code point. The lossy decoding table also drives the validity check, so the two
 * functions are held to one definition of well-formed text. The tests share only constant tables,
 * but the lower-casing test sets ICU's default locale, which belongs to the whole process.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaron::base {
namespace text_test {

// U+FFFD REPLACEMENT CHARACTER.
#define FFFD "\xEF\xBF\xBD"

struct LossyCase {
  const char* name;
  std::string_view input;
  // A view built from a plain literal ends at its first NUL, so a row with an embedded NUL has to
  // pass its length.
  std::string_view expected;
};

// Expected outputs are those of Python's bytes.decode("utf-8", "replace").
// clang-format off
const LossyCase kLossyCases[] = {
    {"empty", "", ""},
    {"ascii", "plain ascii", "plain ascii"},
    {"valid_mixed", "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone_continuation", "a\x80" "b", "a" FFFD "b"},
    {"two_continuations", "\x80\xBF", FFFD FFFD},
    {"truncated_two_byte_at_end", "a\xC3", "a" FFFD},
    {"truncated_three_byte", "\xE2\x82", FFFD},
    {"truncated_three_byte_then_ascii", "\xE2\x82z", FFFD "z"},
    {"truncated_four_byte", "\xF0\x9F\x98", FFFD},
    {"truncated_four_byte_then_valid", "\xF0\x9F\x98\xC3\xA9", FFFD "\xC3\xA9"},
    {"overlong_two_byte", "\xC0\xAF", FFFD FFFD},
    {"overlong_c1", "\xC1\xBF", FFFD FFFD},
    {"overlong_three_byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
    {"overlong_four_byte", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
    {"surrogate_first", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"surrogate_last", "\xED\xBF\xBF", FFFD FFFD FFFD},
    {"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"above_max", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"f5_lead", "\xF5\x80\x80\x80", FFFD FFFD FFFD FFFD},
    {"ff_byte", "\xFF", FFFD},
    {"fe_ff", "\xFE\xFF", FFFD FFFD},
    {"lead_then_lead", "\xE2\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},
    {"interrupted_by_ascii", "\xE2\x82" "A", FFFD "A"},
    {"mixed", "ok\xC3\xA9\xED\xA0\x80\xF0\x9F\x98\x80\x80" "end",
     "ok\xC3\xA9" FFFD FFFD FFFD "\xF0\x9F\x98\x80" FFFD "end"},
    // Crosses the eight-byte ASCII fast path on both sides of the fault.
    {"long_ascii_runs", "0123456789abcdefg\x80" "0123456789abcdefg",
     "0123456789abcdefg" FFFD "0123456789abcdefg"},
    {"nul_is_valid", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
};
// clang-format on

TEST(UnicodeTextTest, LossyDecodingReplacesEachMaximalSubpart) {
  for (const auto& c : kLossyCases) {
    SCOPED_TRACE(c.name);
    // One replacement stands for the longest prefix that could still begin a valid sequence: E2 82
    // before "z" gives one. In ED A0 80 the A0 may not follow ED, so the three bytes are replaced
    // one by one.
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
    // Decoding changes a string exactly when some byte in it is ill-formed, so the comparison of
    // input and expected output serves as the validity answer.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input)));
  }
}

TEST(UnicodeTextTest, ReplaceAllReplacesLeftToRightWithoutOverlaps) {
  struct Case {
    const char* name;
    std::string text, from, to, want;
  };
  // The search resumes after the matched text and never reads its own output: in "aaa" the match
  // at 0 moves on to 2, where one "a" is left, giving "ba". Rescanning the output would never
  // finish when "a" becomes "aa".
  const std::vector<Case> cases = {
      {"no occurrence", "abc", "x", "y", "abc"},
      {"every occurrence", "a.b.c", ".", "--", "a--b--c"},
      {"at both ends", "xax", "x", "", "a"},
      {"overlapping occurrences taken left to right", "aaa", "aa", "b", "ba"},
      {"a replacement is not searched again", "ab", "a", "aa", "aab"},
      {"an empty pattern changes nothing", "abc", "", "y", "abc"},
      {"multi-byte text", "個月後", "個", "个", "个月後"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.want) << c.name;
  }
}

TEST(UnicodeTextTest, ContainsNulFindsTheByteAnywhere) {
  EXPECT_FALSE(contains_nul(""));
  EXPECT_FALSE(contains_nul("/home/u/a.txt"));
  // The lengths are explicit because a view made from the bare literal would stop before the NUL.
  // They differ (1, 3 and 8), so the printed size tells which case failed.
  for (const std::string_view text :
       {std::string_view("\0", 1), std::string_view("rm\0", 3), std::string_view("/a\0/../b", 8)}) {
    EXPECT_TRUE(contains_nul(text)) << text.size();
  }
}

TEST(UnicodeTextTest, AppendUtf8EncodesScalarsAndReplacesTheRest) {
  // The values sit on both sides of the steps in encoded length (0x7F and 0x80, 0x7FF and 0x800,
  // 0xFFFF and 0x10000) and at the edges of the surrogates and of the code point range.
  struct Case {
    char32_t code_point;
    std::string_view expected;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, FFFD},
      {0xDFFF, FFFD},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, FFFD},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that earlier content is kept.
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + std::string(c.expected)) << std::hex << int(c.code_point);
  }
}

// Every White_Space code point, UTF-8 encoded.
// clang-format off
const char* const kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
// clang-format on

TEST(UnicodeTextTest, TrimRemovesEveryWhiteSpaceCodePoint) {
  // A row lost from the table would otherwise just shrink the coverage unnoticed.
  ASSERT_EQ(std::size(kWhiteSpace), 25u);
  std::string all;
  for (const char* ws : kWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(std::string_view(ws)));
    // The white space between the letters has to survive, since trimming works on the ends alone.
    const std::string text = std::string(ws) + "a" + ws + "b" + ws;
    EXPECT_EQ(trim_unicode(text), std::string("a") + ws + "b");
    EXPECT_EQ(trim_start_unicode(text), std::string("a") + ws + "b" + ws);
    EXPECT_EQ(trim_end_unicode(text), std::string(ws) + "a" + ws + "b");
    all += ws;
  }
  // With nothing but white space, trimming from both ends has to stop at the empty string. The
  // joined run also mixes one-, two- and three-byte sequences.
  EXPECT_EQ(trim_unicode(all), "");
  EXPECT_EQ(trim_start_unicode(all + "x" + all), "x" + all);
  EXPECT_EQ(trim_end_unicode(all + "x" + all), all + "x");
}

TEST(UnicodeTextTest, TrimKeepsLookAlikesAndIllFormedBytes) {
  // Trimming has to match whole encoded sequences: C2 begins U+0085 and U+00A0 but is kept when
  // alone, and 85 without its lead is no space. In "a", E2, C2 A0 the last two bytes go and the
  // stray E2 stays.
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      // clang-format off
      {"empty", "", ""},
      {"zero_width_space", "\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},
      {"mongolian_vowel_separator", "\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},
      {"byte_order_mark", "\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
      {"next_line_lead_alone", " \xC2", "\xC2"},
      {"next_line_continuation_alone", "\x85 ", "\x85"},
      {"lone_continuation_after_valid", " \xC2\x80\x80 ", "\xC2\x80\x80"},
      {"truncated_before_space", " \xE2\x80 ", "\xE2\x80"},
      {"four_byte_at_end", " \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lead_then_space_sequence", "a\xE2\xC2\xA0", "a\xE2"},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.input), c.expected) << c.name;
  }
}

TEST(UnicodeTextTest, SplitAtWhiteSpaceKeepsEveryOtherByte) {
  // Runs of white space, also at the ends, yield no empty pieces, so a text of spaces alone gives
  // an empty list.
  struct Case {
    const char* name;
    std::string_view input;
    std::vector<std::string_view> expected;
  } cases[] = {
      // clang-format off
      {"empty", "", {}},
      {"only_space", " \t\xE3\x80\x80", {}},
      {"ascii_and_unicode_space", " a\u00A0b\u2028c ", {"a", "b", "c"}},
      {"zero_width_is_not_space", "a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
      {"ill_formed_bytes_kept", "\xC2 \xE3\x80 \x85", {"\xC2", "\xE3\x80", "\x85"}},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_unicode_white_space(c.input), c.expected) << c.name;
  }

  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  std::vector<std::pair<char32_t, std::size_t>> walked;
  // The walk ends only if each reported length is at least 1, even on an ill-formed byte. Here pos
  // goes 0, 1, 3, 7 and stops at 8.
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePointAt c = code_point_at(text, pos);
    walked.emplace_back(c.value, c.length);
    pos += c.length;
  }
  // The stray FF reads as U+FFFD with length 1; a U+FFFD really present in the text would take
  // three bytes, so the length tells them apart.
  EXPECT_EQ(walked, (std::vector<std::pair<char32_t, std::size_t>>{
                        {U'a', 1}, {U'\u00E9', 2}, {U'\U0001F600', 4}, {U'\uFFFD', 1}}));
}

TEST(UnicodeTextTest, LowerCasingUsesFullRootMappings) {
  // A Turkish default locale would map I to dotless ı; the root mapping must not.
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // Lower-casing can change the byte count: U+0130 grows from two bytes to three, U+1E9E shrinks
  // from three to two. Sigma depends on its neighbours: after a letter at the end of a word it
  // becomes CF 82, alone CF 83, so code points cannot be mapped one at a time.
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      // clang-format off
      {"ascii", "HeLLo, World 42", "hello, world 42"},
      {"dotted_capital_i", "\xC4\xB0", "i\xCC\x87"},           // İ -> i + U+0307
      {"capital_sharp_s", "\xE1\xBA\x9E", "\xC3\x9F"},          // ẞ -> ß
      {"no_turkish_tailoring", "I\xC3\x80", "i\xC3\xA0"},
      {"latin_accents", "\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ
      {"title_case_digraph", "\xC7\x85", "\xC7\x86"},           // ǅ -> ǆ
      {"final_sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"lone_sigma", "\xCE\xA3", "\xCF\x83"},
      {"ascii_then_sigma", "ABC\xCE\xA3", "abc\xCF\x82"},
      {"ill_formed_replaced", "A\xFF" "B\xED\xA0\x80", "a" FFFD "b" FFFD FFFD FFFD},
      {"empty", "", ""},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_unicode(c.input), c.expected) << c.name;
  }
}

}  // namespace text_test
}  // namespace tessaron::base
