/*
 * Appends a tagged summary section to a system prompt, or gives back the prompt alone when the
 * summary is blank.
 */
#include "compaction/summary_section.h"

#include "base/text.h"

namespace tessaron::compaction {

const std::string_view kSummaryNoteLine =
    "以下是更早对话的压缩摘要。它用于补充上下文，但优先级低于当前用户输入、最近对话和更高优先级指令"
    "。";

std::string inject_summary_into_prompt(std::string_view system_prompt, std::string_view summary) {
  std::string out(system_prompt);
  // Without this test a blank summary would still add the tags and the note.
  if (base::trim_unicode(summary).empty()) return out;
  out += "\n\n<history_summary>\n";
  out += kSummaryNoteLine;
  out += "\n\n";
  out += summary;
  out += "\n</history_summary>";
  return out;
}

}  // namespace tessaron::compaction
