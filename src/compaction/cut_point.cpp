/*
 * Chooses where a history is split into a part to summarise and a tail to keep. A backward walk
 * over token estimates gives a starting index, and scans from there look for a message that may
 * open a tail. Both overloads share this search; the shorter one supplies estimates of the
 * messages as they are.
 */
#include "compaction/cut_point.h"

#include <limits>
#include <optional>

#include "compaction/history_shape.h"
#include "compaction/token_estimate.h"

namespace tessaron::compaction {
namespace {

// The index at which the estimate summed from the end first reaches
// `keep_recent_tokens`.
std::optional<std::size_t> keep_start(std::size_t count, std::uint32_t keep_recent_tokens,
                                      const std::function<std::uint32_t(std::size_t)>& tokens_at) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t total = 0;
  // The test comes before the decrement, so index 0 is visited and the unsigned index never wraps
  // inside the loop. An empty history gives nullopt.
  for (std::size_t i = count; i-- > 0;) {
    const std::uint32_t tokens = tokens_at(i);
    // Stops at the maximum, as a wrapped total could fall below the keep and carry the walk too
    // far back.
    total = tokens > kMax - total ? kMax : total + tokens;
    // With estimates 50, 30, 40 and a keep of 60, the total is 40, then 70 at index 1, which is
    // returned. A keep of 0 is met at the last message.
    if (total >= keep_recent_tokens) return i;
  }
  return std::nullopt;
}

}  // namespace

std::size_t find_cut_point(std::span<const ai::Message> messages,
                           std::uint32_t keep_recent_tokens) {
  return find_cut_point(messages, keep_recent_tokens,
                        [messages](std::size_t i) { return estimate_message_tokens(messages[i]); });
}

std::size_t find_cut_point(std::span<const ai::Message> messages, std::uint32_t keep_recent_tokens,
                           const std::function<std::uint32_t(std::size_t)>& tokens_at) {
  const std::optional<std::size_t> start =
      keep_start(messages.size(), keep_recent_tokens, tokens_at);
  if (!start) return 0;
  const std::size_t j = *start;
  // Moving forward may keep fewer tokens than asked for; the scans below keep more.
  for (std::size_t k = j; k < messages.size(); ++k) {
    if (is_user_turn(messages[k]) || starts_tool_call_pair(messages, k)) return k;
  }
  // Needed, for instance, when j is the final message and holds only tool results: the call that
  // opens its pair is then at j - 1.
  for (std::size_t k = j; k-- > 0;) {
    if (starts_tool_call_pair(messages, k)) return k;
  }
  for (std::size_t k = j; k-- > 0;) {
    if (is_user_turn(messages[k])) return k;
  }
  return 0;
}

}  // namespace tessaron::compaction
