/*
 * Decides turn-loop questions from values the caller passes in and keeps no state between calls.
 * The calls taken from a reply are in the form the signature is built from. The repeat flag,
 * progress window, retry count and pending prefix all arrive as arguments, and only the prefix
 * merge changes what it is given.
 */
#include "agent/turn_rules.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/text_tool_calls.h"
#include "base/json_write.h"
#include "base/text.h"

namespace tessaron::agent {

std::vector<tools::ToolCall> tool_calls_of(const ai::AssistantMessage& message) {
  std::vector<tools::ToolCall> calls;
  for (const ai::ContentBlock& block : message.content) {
    if (const auto* use = std::get_if<ai::ContentBlock::ToolUse>(&block.value)) {
      calls.push_back({use->id, use->name, use->input});
    }
  }
  return calls;
}

std::string build_tool_call_signature(std::span<const tools::ToolCall> calls) {
  nlohmann::json signature = nlohmann::json::array();
  for (const tools::ToolCall& call : calls) {
    // Ids are left out because a repeated call under a new id would otherwise never match; call
    // order still counts.
    signature.push_back({{"input", normalize_json_value(call.arguments)}, {"name", call.name}});
  }
  return base::dump_lossy(signature);
}

bool did_turn_make_progress(bool repeated, std::span<const ai::UserContentBlock> results) {
  if (repeated) return false;
  // One success among errors is enough; an empty list gives false.
  return std::any_of(results.begin(), results.end(), [](const ai::UserContentBlock& block) {
    const auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&block.value);
    return result != nullptr && !result->is_error;
  });
}

bool should_auto_extend_turn_budget(const std::deque<bool>& progress_window) {
  // The true entries need not be adjacent: {true, false, true} counts 2 and extends, {true} does
  // not.
  return std::count(progress_window.begin(), progress_window.end(), true) >= 2;
}

bool should_retry_empty_final_reply(const ai::AssistantMessage& reply, std::uint32_t retries_made) {
  if (retries_made != 0) return false;
  std::string text;
  for (const ai::ContentBlock& block : reply.content) {
    if (std::holds_alternative<ai::ContentBlock::ToolUse>(block.value)) return false;
    if (const auto* part = std::get_if<ai::ContentBlock::Text>(&block.value)) text += part->text;
  }
  // A reply with no blocks, or only thinking, leaves the text empty and so asks for the retry.
  return base::trim_unicode(text).empty();
}

void merge_pending_final_reply_prefix(ai::AssistantMessage& reply,
                                      std::vector<ai::ContentBlock>& prefix) {
  if (prefix.empty()) return;
  prefix.insert(prefix.end(), std::make_move_iterator(reply.content.begin()),
                std::make_move_iterator(reply.content.end()));
  reply.content = std::move(prefix);
  // A moved-from vector has unspecified contents; clearing it makes a second merge a no-op.
  prefix.clear();
}

std::vector<ai::Message> final_reply_retry_messages(const std::vector<ai::Message>& history,
                                                    std::string_view instruction) {
  std::vector<ai::Message> messages;
  messages.reserve(history.size() + 1);
  messages.insert(messages.end(), history.begin(), history.end());
  messages.push_back(ai::Message::User{ai::UserContent(std::string(instruction))});
  return messages;
}

}  // namespace tessaron::agent
