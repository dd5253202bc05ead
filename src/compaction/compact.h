#pragma once

// The compaction engine: shortens a history that no longer fits the model's
// context by having the messages before a cut point summarised and appending
// the summary to the system prompt.

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "base/result.h"
#include "compaction/compaction_config.h"

namespace tessaron::compaction {

// What a compaction hands back; the caller installs it.
struct CompactionResult {
  // The given system prompt with the summary section appended (unchanged
  // when the summary is blank).
  std::string system_prompt;
  // The kept tail of the history, old tool results trimmed.
  std::vector<ai::Message> recent_messages;
  // The summary now in force, as written (empty when there is none).
  std::string summary;
  // The number of leading messages the summary replaces (the cut point); 0
  // when nothing was cut.
  std::size_t compacted_message_count = 0;
  CompactionReason reason = CompactionReason::kThreshold;
};

// The failure of a compaction whose new summary is blank.
inline constexpr std::string_view kBlankSummaryError =
    "the summary generator wrote an empty summary";

// Compacts `messages`:
//  1. trims old tool results (`config`'s trimming settings);
//  2. finds the cut point in the trimmed history (`keep_recent_tokens`);
//  3. with cut 0, returns at once without a summary call: the whole trimmed
//     history, the previous summary (if any) kept and appended to the prompt;
//  4. otherwise obtains the summary of `messages[0, cut)`: a first summary of
//     that range's transcript when there is no previous summary or it is
//     blank; the previous summary unchanged when it covers at least `cut`
//     messages; else the previous summary updated with the transcript of
//     `messages[covered, cut)`. Transcripts come from the untrimmed input.
// Fails with the summary generator's error, returned unchanged (or when a
// summary is needed and `config` has no generator), or with
// kBlankSummaryError when the summary the generator wrote is empty or white
// space while messages would be cut (they would be lost without a trace);
// nothing is changed then.
// `stop` is handed to the generator. The inputs are never modified; calls may
// run concurrently.
base::Result<CompactionResult> compact(std::span<const ai::Message> messages,
                                       std::string_view system_prompt,
                                       const std::optional<PreviousSummary>& previous,
                                       const CompactionConfig& config, CompactionReason reason,
                                       std::stop_token stop = {});

}  // namespace tessaron::compaction
