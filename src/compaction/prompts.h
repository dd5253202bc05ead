#pragma once

// The texts with which the compaction engine asks the summary writer for a
// summary of older conversation messages.

#include <string>
#include <string_view>

namespace tessaron::compaction {

// Asks for a first structured summary (goal, progress, key decisions, next
// steps, key context) in concise Chinese. Ends with a line feed; the
// transcript follows directly.
extern const std::string_view kFirstSummaryPrompt;

// Asks to merge a new transcript into an existing summary. Holds the
// placeholders "{existingSummary}" and "{newTranscript}"; ends with a line
// feed.
extern const std::string_view kUpdateSummaryTemplate;

// The update prompt: the template with every "{existingSummary}" replaced by
// `existing`, then every "{newTranscript}" in that result replaced by
// `transcript` (so a placeholder that `existing` itself contains is filled as
// well). Never fails.
std::string build_update_prompt(std::string_view existing, std::string_view transcript);

}  // namespace tessaron::compaction
