/*
 * Holds the two summary requests and fills the one that merges new conversation into an existing
 * summary. The first is a plain prefix for a transcript, the second a template whose placeholders
 * are replaced in a fixed order.
 */
#include "compaction/prompts.h"

#include <string>
#include <utility>

#include "base/text.h"

namespace tessaron::compaction {

const std::string_view kFirstSummaryPrompt =
    "请将下面的历史会话压缩成结构化摘要，保留：\n"
    "\n"
    "## 目标\n"
    "用户的核心目标和约束\n"
    "\n"
    "## 进展\n"
    "- 已完成：...\n"
    "- 进行中：...\n"
    "- 受阻：...\n"
    "\n"
    "## 关键决策\n"
    "重要的技术决策和原因\n"
    "\n"
    "## 下一步\n"
    "待完成的事项\n"
    "\n"
    "## 关键上下文\n"
    "关键文件、命令、报错、外部系统信息\n"
    "\n"
    "要求：\n"
    "- 使用简洁中文\n"
    "- 不要编造\n"
    "- 只输出摘要正文\n"
    "\n"
    "历史会话：\n";

// The placeholders must match the strings in build_update_prompt letter for letter, or they would
// stay unfilled.
const std::string_view kUpdateSummaryTemplate =
    "下面有一段已有摘要和一段新增会话。\n"
    "请将新增信息合并到已有摘要中，保持相同的结构格式。\n"
    "更新\"进展\"状态，移除已过时的信息，补充新的关键决策和上下文。\n"
    "\n"
    "要求：\n"
    "- 使用简洁中文\n"
    "- 不要编造\n"
    "- 只输出合并后的摘要正文\n"
    "\n"
    "已有摘要：\n"
    "{existingSummary}\n"
    "\n"
    "新增会话：\n"
    "{newTranscript}\n";

std::string build_update_prompt(std::string_view existing, std::string_view transcript) {
  std::string with_summary =
      base::replace_all(std::string(kUpdateSummaryTemplate), "{existingSummary}", existing);
  // The transcript goes in last, so an "{existingSummary}" that occurs in the conversation stays
  // as written.
  return base::replace_all(std::move(with_summary), "{newTranscript}", transcript);
}

}  // namespace tessaron::compaction
