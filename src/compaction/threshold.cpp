/*
 * Tells whether a history leaves too little of the context window free. Reported token usage, when
 * given, decides alone; without it the size is estimated from the messages.
 */
#include "compaction/threshold.h"

#include <cstdint>
#include <limits>

#include "compaction/token_estimate.h"

namespace tessaron::compaction {

bool check_threshold(std::span<const ai::Message> messages, const CompactionConfig& config,
                     const std::optional<ai::TokenUsage>& usage) {
  if (!config.enabled) return false;
  std::uint32_t used = 0;
  if (usage) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    const std::uint32_t cached = usage->cache_read_input_tokens.value_or(0);
    // Stops at the maximum, as a wrapped sum would look small and hide a full context.
    used = cached > kMax - usage->input_tokens ? kMax : usage->input_tokens + cached;
  } else {
    used = estimate_history_tokens(messages);
  }
  // A reserve larger than the window gives 0 instead of wrapping to a huge limit. With a window of
  // 1000 and a reserve of 200, 800 used tokens still fit and 801 do not.
  const std::uint32_t limit = config.reserve_tokens > config.context_window
                                  ? 0
                                  : config.context_window - config.reserve_tokens;
  return used > limit;
}

}  // namespace tessaron::compaction
