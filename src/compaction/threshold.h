#pragma once

#include <optional>
#include <span>

#include "ai/message.h"
#include "compaction/compaction_config.h"

namespace tessaron::compaction {

// True when compaction is enabled and the used tokens are strictly greater
// than `context_window - reserve_tokens` (0 when the reserve is larger). The
// used tokens are the reply's `input_tokens` plus `cache_read_input_tokens`
// when `usage` is given (the history is then not estimated), else
// `estimate_history_tokens(messages)`. Sums saturate at the 32-bit maximum.
bool check_threshold(std::span<const ai::Message> messages, const CompactionConfig& config,
                     const std::optional<ai::TokenUsage>& usage);

}  // namespace tessaron::compaction
