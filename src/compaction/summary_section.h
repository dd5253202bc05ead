#pragma once

// The section through which the summary of earlier conversation reaches the
// model: appended to the system prompt as
//
//   <system prompt>
//
//   <history_summary>
//   <note line>
//
//   <summary>
//   </history_summary>

#include <string>
#include <string_view>

namespace tessaron::compaction {

// The note that opens the section: the text is a compressed summary of the
// earlier conversation, of lower priority than the current user input, the
// recent conversation and higher-priority instructions.
extern const std::string_view kSummaryNoteLine;

// `system_prompt` + "\n\n<history_summary>\n" + note line + "\n\n" + summary
// (untrimmed) + "\n</history_summary>"; a copy of `system_prompt` when the
// summary is blank (empty after trimming Unicode white space).
std::string inject_summary_into_prompt(std::string_view system_prompt, std::string_view summary);

}  // namespace tessaron::compaction
