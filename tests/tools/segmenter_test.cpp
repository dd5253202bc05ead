/*
 * Pins down how text is cut into pieces and how a dictionary is read. Fixed tables cover mixed
 * text, a five-line dictionary covers the choice between competing words, and the installed jieba
 * serves as the reference for Han text. That last test feeds the same runs to a Python child over
 * stdin and to default_segmenter(), then compares the two answers line by line. The default
 * segmenter is held against the system's dictionary file, so these tests depend on what is
 * installed.
 */
#include "tools/tool_search/segmenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "support/child_limit.h"
#include "support/temp_dir.h"

namespace tessaron::tools::tool_search {
namespace segmenter_test {

using ::testing::ElementsAreArray;

const std::filesystem::path kDictionary = "/usr/lib/python3/dist-packages/jieba/dict.txt";
const std::string kDebianPython = "/usr/bin/python3";

std::vector<std::string> pieces(std::string_view text) {
  const auto views = default_segmenter().cut(text);
  return {views.begin(), views.end()};
}

// Decodes three bytes at a time, as UTF-8 stores this range, and rejects the word at the first
// character outside it. For example E4 B8 80 gives (4 << 12) | (0x38 << 6) | 0 = 0x4E00, the
// lowest accepted value. The size check keeps word[i + 2] in bounds, and the lead-byte mask turns
// away three-letter ASCII words such as "abc".
bool all_han(std::string_view word) {
  if (word.empty() || word.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < word.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(word[i]);
    const auto b1 = static_cast<unsigned char>(word[i + 1]);
    const auto b2 = static_cast<unsigned char>(word[i + 2]);
    const char32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    if ((b0 & 0xF0) != 0xE0 || c < 0x4E00 || c > 0x9FD5) return false;
  }
  return true;
}

TEST(SegmenterTest, MixedTextPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // The literal with \xFF is split in two because a hex escape swallows all following hex digits,
  // and "b" is one. The table expects ASCII letters and digits to stay together, while spaces,
  // punctuation, fullwidth letters and an invalid byte each become a piece of their own.
  const std::vector<Case> cases = {
      {"T恤", {"T", "恤"}},
      {"c++", {"c", "+", "+"}},
      {"Café", {"Caf", "é"}},
      {"ＡＢＣ", {"Ａ", "Ｂ", "Ｃ"}},
      {"send email, now", {"send", " ", "email", ",", " ", "now"}},
      {"OCR 文字识别", {"OCR", " ", "文字", "识别"}},
      {"abc123def", {"abc123def"}},
      {"a\xFF"
       "b",
       {"a", "\xFF", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(pieces(c.text), ElementsAreArray(c.expected));
  }
}

TEST(SegmenterTest, TotalCountsEveryLineOfTheDictionary) {
  std::ifstream in(kDictionary);
  ASSERT_TRUE(in) << "python3-jieba is not installed";
  std::uint64_t total = 0;
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::istringstream fields(line);
    std::string word;
    std::uint64_t freq = 0;
    // The third column is left unread; only the frequency enters the sum.
    fields >> word >> freq;
    total += freq;
  }
  EXPECT_EQ(lines, 349046u);
  EXPECT_EQ(default_segmenter().total(), total);
}

TEST(SegmenterTest, SmallDictionaryRoutes) {
  // "ab" is likelier than "a" + "b", and a prefix alone ("abc" for "abcd")
  // is no word.
  Segmenter segmenter("一 10 m\n二 10 m\n一二 1000 m\n一二三四 0 m\n三 5 m\n");
  // "一二" wins because 1000/1025 is far above (10/1025) * (10/1025) for the two single characters.
  // "一二三四" is listed with frequency 0 and is not chosen, and "四", which has no entry, still comes
  // out as a piece.
  const auto cut = segmenter.cut("一二三四");
  EXPECT_THAT(std::vector<std::string>(cut.begin(), cut.end()),
              ElementsAreArray({"一二", "三", "四"}));
  EXPECT_EQ(segmenter.total(), 1025u);
}

// Han runs cut exactly as python3-jieba's lcut(run, HMM=False).
TEST(SegmenterTest, HanRunsMatchJieba) {
  if (!std::filesystem::exists(kDebianPython) || !std::filesystem::exists(kDictionary)) {
    GTEST_SKIP() << "Debian's python3 with python3-jieba is needed";
  }
  std::vector<std::string> words;
  {
    std::ifstream in(kDictionary);
    for (std::string line; std::getline(in, line);) {
      const std::string word = line.substr(0, line.find(' '));
      // Keeping only Han words means that no run can contain a newline or "/", which separate runs
      // and pieces in the exchange with Python.
      if (all_han(word)) words.push_back(word);
    }
  }
  std::vector<std::string> runs = {"识别",
                                   "文字识别",
                                   "图片识别",
                                   "我们在北京大学学习自然语言处理",
                                   "请帮我发送电子邮件",
                                   "研究生命起源",
                                   "结婚的和尚未结婚的",
                                   "工信处女干事每月经过下属科室都要亲口交代",
                                   "南京市长江大桥",
                                   "乒乓球拍卖完了"};
  // The fixed seed makes a failing run come back on the next execution with the same library and
  // dictionary.
  std::mt19937 random(19);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> count(1, 6);
  for (int i = 0; i < 2000; ++i) {
    std::string run;
    for (int n = count(random); n > 0; --n) run += words[pick(random)];
    runs.push_back(run);
  }
  std::string input;
  // Each run ends with a newline, so splitting on it leaves one empty string at the end, which the
  // script drops with [:-1].
  for (const auto& run : runs) input += run + "\n";

  test::TempDir cache;
  base::SpawnOptions options;
  options.program = kDebianPython;
  // With -c, the argument after the script becomes sys.argv[1], so jieba keeps its cache in the
  // temporary directory. Log level 60 lies above CRITICAL (50) and silences its messages.
  options.args = {"-c",
                  "import sys, jieba\n"
                  "jieba.setLogLevel(60)\n"
                  "jieba.dt.tmp_dir = sys.argv[1]\n"
                  "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                  "    print('/'.join(jieba.lcut(line, HMM=False)))\n",
                  cache.path().string()};
  options.stdin_mode = base::StdinMode::kPipe;
  base::CollectOptions collect;
  collect.stdin_data = input;
  auto done = base::run_and_collect(options, test::helper_limit(), collect);
  // Two separate failures are told apart here: the child could not be run to its end, or it ran
  // and reported failure, in which case its stderr is shown.
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(done->status.success()) << done->err;

  std::istringstream expected(done->out);
  std::size_t compared = 0;
  for (const auto& run : runs) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    std::string ours;
    for (const auto& piece : pieces(run)) ours += (ours.empty() ? "" : "/") + piece;
    EXPECT_EQ(ours, line) << run;
    ++compared;
  }
  // 10 fixed runs plus 2000 random ones.
  EXPECT_EQ(compared, 2010u);
}

}  // namespace segmenter_test
}  // namespace tessaron::tools::tool_search
