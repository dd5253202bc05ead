#include "ai/tool_pairing.h"

#include <algorithm>
#include <utility>

namespace tessaron::ai {

void PendingToolCalls::add_calls(const std::vector<ContentBlock>& blocks) {
  for (const ContentBlock& block : blocks) {
    if (const auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      calls_.push_back(call);
    }
  }
}

const ContentBlock::ToolUse* PendingToolCalls::answer(std::string_view id) {
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [&](const ContentBlock::ToolUse* call) { return call->id == id; });
  if (it == calls_.end()) return nullptr;
  const ContentBlock::ToolUse* call = *it;
  calls_.erase(it);
  return call;
}

std::vector<const ContentBlock::ToolUse*> PendingToolCalls::take_unanswered() {
  return std::exchange(calls_, {});
}

}  // namespace tessaron::ai
