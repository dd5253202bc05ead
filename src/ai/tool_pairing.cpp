/*
 * Keeps calls and results matched by id in two separate steps. PendingToolCalls holds pointers to
 * the calls inside a message's blocks: add_calls fills the list, answer removes one match at a
 * time, and take_unanswered empties what is left. make_tool_use_ids_unique works earlier, on a
 * reply not yet in the history: it collects the ids in use, picks replacements, then writes them
 * into the reply.
 */
#include "ai/tool_pairing.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  // Only this one entry goes, so a second pending call with the same id still waits for its own
  // result.
  calls_.erase(it);
  return call;
}

std::vector<const ContentBlock::ToolUse*> PendingToolCalls::take_unanswered() {
  return std::exchange(calls_, {});
}

std::size_t make_tool_use_ids_unique(AssistantMessage& reply, const std::vector<Message>& history) {
  const bool has_calls =
      std::any_of(reply.content.begin(), reply.content.end(), [](const ContentBlock& block) {
        return std::holds_alternative<ContentBlock::ToolUse>(block.value);
      });
  if (!has_calls) return 0;

  // Every id held so far; once the reply is walked, every id of both.
  std::unordered_set<std::string_view> taken;
  for (const Message& message : history) {
    const auto* assistant = std::get_if<Message::Assistant>(&message.value);
    if (assistant == nullptr) continue;
    for (const ContentBlock& block : assistant->content) {
      if (const auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
        taken.insert(call->id);
      }
    }
  }
  std::vector<ContentBlock::ToolUse*> repeated;
  for (ContentBlock& block : reply.content) {
    if (auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      // The whole reply is walked before any id is made, so later ids count too: "a", "a", "a_2"
      // becomes "a", "a_3", "a_2".
      if (!taken.insert(call->id).second) repeated.push_back(call);
    }
  }
  if (repeated.empty()) return 0;

  // The fresh ids are made before any is set, so the views in `taken` stay
  // valid; a deque keeps the texts where they are as it grows.
  std::deque<std::string> fresh;
  std::unordered_map<std::string_view, std::size_t> next_number;
  for (const ContentBlock::ToolUse* call : repeated) {
    // Counting resumes per repeated id: a third "dup" starts at 3, not 2.
    std::size_t& number = next_number.try_emplace(call->id, 2).first->second;
    std::string id;
    do {
      id = call->id + "_" + std::to_string(number++);
    } while (taken.contains(id));
    taken.insert(fresh.emplace_back(std::move(id)));
  }
  // This changes text that `taken` and `next_number` view, so neither may be looked up afterwards.
  for (std::size_t i = 0; i < repeated.size(); ++i) repeated[i]->id = std::move(fresh[i]);
  return repeated.size();
}

}  // namespace tessaron::ai
