#pragma once

// The settings, reason and summary callback of one compaction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaron::compaction {

// Why a compaction runs: the history grew past the threshold before a turn,
// or the provider rejected a request as too large for its context.
enum class CompactionReason { kThreshold = 0, kOverflow = 1 };

// "Threshold" or "Overflow".
std::string_view compaction_reason_text(CompactionReason reason);
// The reason named by exactly `text`, or nullopt.
std::optional<CompactionReason> compaction_reason_from_text(std::string_view text);

// Writes a summary for a prompt, typically with one model call. Implementations
// must be callable from several threads at once.
class SummaryGenerator {
 public:
  virtual ~SummaryGenerator() = default;

  // The summary written for `prompt`, or the error's display text. Blocks
  // until the summary is written or `stop` is requested; a stopped call
  // returns an error.
  virtual base::Result<std::string> generate(std::string_view prompt, std::stop_token stop) = 0;
};

// The settings of one compaction. Every caller passes 2, 4000 and 200 for the
// three trimming settings.
struct CompactionConfig {
  // Writes the summaries; required by `compact` whenever there is something
  // to summarise.
  std::shared_ptr<SummaryGenerator> summary_generator;
  // Tool results are trimmed only before this many most recent user turns.
  std::size_t trim_recent_turns = 2;
  // A tool result longer than this many bytes is trimmed.
  std::size_t trim_threshold = 4000;
  // Characters of a trimmed tool result kept as a preview.
  std::size_t trim_preview_chars = 200;
  // The model's context size in tokens.
  std::uint32_t context_window = 0;
  // Tokens kept free for the model's reply.
  std::uint32_t reserve_tokens = 0;
  // Estimated tokens of recent history kept verbatim.
  std::uint32_t keep_recent_tokens = 0;
  // Whether `check_threshold` may report true; `compact` ignores it.
  bool enabled = true;
};

// A summary already in force: its text and the number of leading messages of
// the given history that it covers.
struct PreviousSummary {
  std::string summary;
  std::size_t covered_message_count = 0;
};

}  // namespace tessaron::compaction
