#include "compaction/compaction_config.h"

namespace tessaron::compaction {

std::string_view compaction_reason_text(CompactionReason reason) {
  switch (reason) {
    case CompactionReason::kThreshold:
      return "Threshold";
    case CompactionReason::kOverflow:
      return "Overflow";
  }
  return "Threshold";
}

}  // namespace tessaron::compaction
