// The parser on hostile input: random bytes, random mixes of phrase pieces
// in both scripts, and the long inputs of the linear-time benchmark. It
// never crashes, and every entity is an exact, ordered, non-overlapping
// piece of the text.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "temporal/natural_time_parser.h"
#include "temporal/scripted_time_parser.h"

namespace tessaron::temporal {
namespace parser_robustness_test {

// A fixed reference keeps the machine's clock out of the results, so a text that fails once fails
// again.
const OffsetDateTime kReference{test::local_at(2025, 3, 15, 9, 30), std::chrono::hours{8}};

// A failed ASSERT returns from this helper alone: the remaining locales of the text are skipped,
// but the calling test goes on with its next text.
void expect_well_formed(const std::string& text) {
  for (ParserLocale locale : {ParserLocale::kEn, ParserLocale::kZhCn, ParserLocale::kZhTw}) {
    const auto entities = default_time_parser().parse(text, locale, kReference);
    std::size_t previous_end = 0;
    for (const Entity& e : entities) {
      ASSERT_LT(e.start, e.end);
      ASSERT_LE(e.end, text.size());
      // Offsets count bytes, and entities may touch: 0 to 8 followed by 8 to 10 passes, followed
      // by 7 to 10 it fails.
      ASSERT_GE(e.start, previous_end);
      // The bounds are asserted first because compare throws when the start lies past the end of
      // the text. Equality also requires the body to be exactly end minus start bytes long.
      ASSERT_EQ(text.compare(e.start, e.end - e.start, e.body), 0);
      ASSERT_FALSE(std::holds_alternative<std::monostate>(e.value));
      previous_end = e.end;
    }
  }
}

TEST(ParserRobustness, RandomBytes) {
  std::mt19937 random(29);
  // The standard distribution is not defined for character types, so bytes are drawn as int and
  // cast.
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  for (int i = 0; i < 500; ++i) {
    std::string text(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    expect_well_formed(text);
  }
}

TEST(ParserRobustness, RandomMixesOfPhrasePieces) {
  // \xE4\xB8 is a three-byte UTF-8 sequence cut after two bytes, and \xFF cannot occur in UTF-8,
  // so a mix can turn invalid in the middle of a phrase.
  const std::vector<std::string> pieces = {
      "tomorrow", " ",    "at",       "3",     "pm", ":",  "30", "next",   "Friday", "from", "to",
      "in",       "days", "ago",      "March", "15", "th", ",",  "2026",   "/",      "-",    "明天",
      "下午",     "三",   "点",       "半",    "周", "五", "下", "个",     "月",     "后",   "前",
      "年",       "十",   "二",       "〇",    "号", "日", "第", "从",     "到",     "至",   "的",
      "９",       "：",   "\xE4\xB8", "\xFF",  "點", "後", "週", "个星期", "小时",   "整",   "刻"};
  std::mt19937 random(2029);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 12);
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    for (int k = count(random); k > 0; --k) text += pieces[pick(random)];
    expect_well_formed(text);
  }
}

TEST(ParserRobustness, LongInputs) {
  std::string phrases;
  std::size_t repeats = 0;
  // One phrase is 49 bytes, since each Chinese character takes three, so the loop stops after 2041
  // repeats at 100,009 bytes. The English count below is then 4082.
  for (; phrases.size() < 100'000; ++repeats) {
    phrases += "tomorrow at 3 pm, 明天下午三点, in 3 days; ";
  }
  // Two English entities in each repeat, and nothing lost on the way.
  EXPECT_EQ(default_time_parser().parse(phrases, ParserLocale::kEn, kReference).size(),
            2 * repeats);
  EXPECT_EQ(default_time_parser().parse(phrases, ParserLocale::kZhCn, kReference).size(), repeats);
  // These texts are checked for form in all three locales, with no expected count of entities.
  for (const std::string& text :
       {phrases, std::string(100'000, '7'), std::string(100'000, ' ') + "3pm",
        [] {
          std::string s;
          for (int i = 0; i < 30'000; ++i) s += "的";
          return s;
        }(),
        [] {
          std::string s;
          for (int i = 0; i < 30'000; ++i) s += "一";
          return s + "天后";
        }(),
        "in " + std::string(100'000, '9') + " days"}) {
    expect_well_formed(text);
  }
}

}  // namespace parser_robustness_test
}  // namespace tessaron::temporal
