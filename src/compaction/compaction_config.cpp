/*
 * Maps compaction reasons to their texts and back; both functions must use the same spellings for
 * a reason to survive the round trip.
 */
#include "compaction/compaction_config.h"

namespace tessaron::compaction {

std::string_view compaction_reason_text(CompactionReason reason) {
  switch (reason) {
    case CompactionReason::kThreshold:
      return "Threshold";
    case CompactionReason::kOverflow:
      return "Overflow";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Threshold";
}

std::optional<CompactionReason> compaction_reason_from_text(std::string_view text) {
  if (text == "Threshold") return CompactionReason::kThreshold;
  if (text == "Overflow") return CompactionReason::kOverflow;
  return std::nullopt;
}

}  // namespace tessaron::compaction
