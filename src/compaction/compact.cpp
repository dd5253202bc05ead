/*
 * Builds the replacement for a long history: a summary of the messages before a cut point, a
 * system prompt carrying it, and the tail from the cut on. Trimming is worked out per message on
 * demand, first to measure sizes for the cut search and again to copy the tail, while the summary
 * is written from the untrimmed messages. The caller gets a whole result or an error, and no state
 * is kept between calls.
 */
#include "compaction/compact.h"

#include <utility>

#include "base/text.h"
#include "compaction/cut_point.h"
#include "compaction/prompts.h"
#include "compaction/summary_section.h"
#include "compaction/summary_transcript.h"
#include "compaction/token_estimate.h"
#include "compaction/tool_result_trim.h"

namespace tessaron::compaction {
namespace {

constexpr std::size_t kTranscriptResultChars = 2000;

base::Result<std::string> summarise(std::span<const ai::Message> messages, std::size_t cut,
                                    const std::optional<PreviousSummary>& previous,
                                    const CompactionConfig& config, std::stop_token stop) {
  // A blank previous summary counts as none, so the messages it claims to cover are transcribed
  // again from index 0.
  const bool first = !previous || base::trim_unicode(previous->summary).empty();
  // With 10 messages covered and a cut at 8, nothing before the cut is new. Returning here also
  // keeps `cut - from` below from wrapping around.
  if (!first && previous->covered_message_count >= cut) return previous->summary;
  // Checked after the reuse case, which therefore works without a generator.
  if (!config.summary_generator) return base::Err("compaction has no summary generator");

  std::string prompt;
  if (first) {
    prompt = kFirstSummaryPrompt;
    append_messages_for_summary(prompt, messages.first(cut), kTranscriptResultChars);
  } else {
    const std::size_t from = previous->covered_message_count;
    prompt = build_update_prompt(
        previous->summary,
        render_messages_for_summary(messages.subspan(from, cut - from), kTranscriptResultChars));
  }
  return config.summary_generator->generate(prompt, std::move(stop));
}

}  // namespace

base::Result<CompactionResult> compact(std::span<const ai::Message> messages,
                                       std::string_view system_prompt,
                                       const std::optional<PreviousSummary>& previous,
                                       const CompactionConfig& config, CompactionReason reason,
                                       std::stop_token stop) {
  // Only the kept tail of the trimmed history is ever used, so the trimmed
  // copy is made for it alone; the cut point is found on the trimmed sizes.
  const std::optional<std::size_t> boundary =
      tool_result_trim_boundary(messages, config.trim_recent_turns, config.trim_threshold);
  // nullopt tells the callers to use messages[i] as it stands, which spares a copy while sizes are
  // measured.
  auto trimmed_at = [&](std::size_t i) -> std::optional<ai::Message> {
    if (!boundary || i >= *boundary) return std::nullopt;
    return trim_message_tool_results(messages[i], config.trim_threshold, config.trim_preview_chars);
  };
  // Sizes are taken after trimming, so a long old tool result uses up only its trimmed size of the
  // keep.
  const std::size_t cut = find_cut_point(messages, config.keep_recent_tokens, [&](std::size_t i) {
    const std::optional<ai::Message> trimmed = trimmed_at(i);
    return estimate_message_tokens(trimmed ? *trimmed : messages[i]);
  });
  auto trimmed_tail = [&] {
    std::vector<ai::Message> tail;
    tail.reserve(messages.size() - cut);
    for (std::size_t i = cut; i < messages.size(); ++i) {
      std::optional<ai::Message> trimmed = trimmed_at(i);
      tail.push_back(trimmed ? std::move(*trimmed) : messages[i]);
    }
    return tail;
  };

  CompactionResult result;
  result.reason = reason;
  // Reached when the whole history is smaller than the keep, and also when the search settles on
  // the first message. compacted_message_count stays 0.
  if (cut == 0) {
    result.summary = previous ? previous->summary : std::string();
    result.system_prompt = inject_summary_into_prompt(system_prompt, result.summary);
    result.recent_messages = trimmed_tail();
    return result;
  }

  base::Result<std::string> summary = summarise(messages, cut, previous, config, std::move(stop));
  if (!summary) return base::Err(std::move(summary).error());
  // A reused previous summary cannot fail here, since summarise returns it only when it is not
  // blank.
  if (base::trim_unicode(*summary).empty()) return base::Err(std::string(kBlankSummaryError));
  result.summary = std::move(*summary);
  result.system_prompt = inject_summary_into_prompt(system_prompt, result.summary);
  result.recent_messages = trimmed_tail();
  result.compacted_message_count = cut;
  return result;
}

}  // namespace tessaron::compaction
