/*
 * Holds the summary prompts to their exact text and checks how they are filled in. The expected
 * texts are spelled out here, so a character changed in the header alone fails the comparison.
 * build_update_prompt puts the existing summary and then the new transcript into the template,
 * while inject_summary_into_prompt appends a finished summary to a system prompt.
 */
#include "compaction/prompts.h"

#include <gtest/gtest.h>

#include <string>

#include "compaction/summary_section.h"

namespace tessaron::compaction {
namespace prompts_test {

constexpr std::string_view kExpectedFirst = R"(请将下面的历史会话压缩成结构化摘要，保留：

## 目标
用户的核心目标和约束

## 进展
- 已完成：...
- 进行中：...
- 受阻：...

## 关键决策
重要的技术决策和原因

## 下一步
待完成的事项

## 关键上下文
关键文件、命令、报错、外部系统信息

要求：
- 使用简洁中文
- 不要编造
- 只输出摘要正文

历史会话：
)";

constexpr std::string_view kExpectedUpdate = R"(下面有一段已有摘要和一段新增会话。
请将新增信息合并到已有摘要中，保持相同的结构格式。
更新"进展"状态，移除已过时的信息，补充新的关键决策和上下文。

要求：
- 使用简洁中文
- 不要编造
- 只输出合并后的摘要正文

已有摘要：
{existingSummary}

新增会话：
{newTranscript}
)";

TEST(SummaryPrompts, TextsAreExact) {
  EXPECT_EQ(kFirstSummaryPrompt, kExpectedFirst);
  // size() counts bytes, and a Chinese character takes three of them in UTF-8, so 409 is well
  // above the number of characters.
  EXPECT_EQ(kFirstSummaryPrompt.size(), 409u);
  EXPECT_EQ(kUpdateSummaryTemplate, kExpectedUpdate);
  EXPECT_EQ(kUpdateSummaryTemplate.size(), 369u);
  EXPECT_EQ(kSummaryNoteLine,
            "以下是更早对话的压缩摘要。它用于补充上下文，但优先级低于当前用户输入、最近对话和更高"
            "优先级指令。");
}

TEST(BuildUpdatePrompt, FillsBothPlaceholders) {
  const std::string prompt = build_update_prompt("OLD", "NEW");
  const std::string head(kExpectedUpdate.substr(0, kExpectedUpdate.find("{existingSummary}")));
  EXPECT_EQ(prompt, head + "OLD\n\n新增会话：\nNEW\n");
}

// The summary goes in first, so a {newTranscript} inside it is replaced as well: "a
// {newTranscript} b" with "T" becomes "a T b".
TEST(BuildUpdatePrompt, SecondReplacementReachesTheExistingSummary) {
  const std::string prompt = build_update_prompt("a {newTranscript} b", "T");
  EXPECT_NE(prompt.find("已有摘要：\na T b\n\n新增会话：\nT\n"), std::string::npos);
  EXPECT_EQ(prompt.find("{newTranscript}"), std::string::npos);
  // The first replacement does not reach the transcript.
  const std::string kept = build_update_prompt("S", "{existingSummary}");
  EXPECT_NE(kept.find("新增会话：\n{existingSummary}\n"), std::string::npos);
}

TEST(InjectSummaryIntoPrompt, Table) {
  const std::string note(kSummaryNoteLine);
  // White space, the ideographic space U+3000 included, counts as no summary and leaves the prompt
  // unchanged. Other summaries go in untrimmed, which is why the third row has an empty line
  // before the closing tag.
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> cases = {
      {"empty summary", "SYS", "", "SYS"},
      {"white space only", "SYS", " \n\t\u3000", "SYS"},
      {"summary kept untrimmed", "SYS", "  S \n",
       "SYS\n\n<history_summary>\n" + note + "\n\n  S \n\n</history_summary>"},
      {"empty system prompt", "", "S",
       "\n\n<history_summary>\n" + note + "\n\nS\n</history_summary>"},
  };
  for (const auto& [name, prompt, summary, expected] : cases) {
    EXPECT_EQ(inject_summary_into_prompt(prompt, summary), expected) << name;
  }
}

}  // namespace prompts_test
}  // namespace tessaron::compaction
