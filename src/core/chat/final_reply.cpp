/*
 * Appends a host-supplied closing text to a run's message list when no assistant message in it has
 * anything to show. The search runs backwards and stops at the first assistant message with
 * visible text; only without one are the tool results scanned for a blocked-tool marker. That
 * marker, then the end reason, picks one of three optional texts. The list is changed only in the
 * last step, so each early return leaves it as it was.
 */
#include "core/chat/final_reply.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "base/text.h"

namespace tessaron::core::chat {

namespace {

// Blocks are joined per kind before trimming, so a text block of two spaces beside a thinking
// block of "ok" still counts as visible, while a message with neither kind of block does not.
bool has_visible_text(const ai::AssistantMessage& message) {
  std::string text;
  std::string thinking;
  for (const ai::ContentBlock& block : message.content) {
    if (const auto* t = std::get_if<ai::ContentBlock::Text>(&block.value)) text += t->text;
    if (const auto* t = std::get_if<ai::ContentBlock::Thinking>(&block.value)) {
      thinking += t->thinking;
    }
  }
  return !base::trim_unicode(text).empty() || !base::trim_unicode(thinking).empty();
}

// The text of a tool result that may be a blocked-tool marker: a plain text,
// or the list form of exactly one text block that the agent loop writes.
const std::string* marker_text(const ai::ToolResultContent& content) {
  if (const auto* text = std::get_if<ai::ToolResultContent::Text>(&content.value)) return text;
  const auto& blocks = std::get<ai::ToolResultContent::Blocks>(content.value);
  if (blocks.size() != 1) return nullptr;
  if (const auto* text = std::get_if<ai::ToolResultBlock::Text>(&blocks.front().value)) {
    return &text->text;
  }
  return nullptr;
}

// The source of the newest blocked-tool marker, if any.
std::optional<std::string> newest_marker_source(const std::vector<ai::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* user = std::get_if<ai::Message::User>(&it->value);
    if (!user) continue;
    const auto* blocks = std::get_if<ai::UserContent::Blocks>(&user->content.value);
    if (!blocks) continue;
    for (const ai::UserContentBlock& block : *blocks) {
      const auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&block.value);
      if (!result) continue;
      const std::string* text = marker_text(result->content);
      if (!text) continue;
      // With exceptions off, malformed text becomes a discarded value, which is not an object, so
      // ordinary tool output is skipped instead of throwing.
      nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
      if (!value.is_object()) continue;
      auto kind = value.find("kind");
      if (kind == value.end() || !kind->is_string() || *kind != "tool_blocked") continue;
      auto source = value.find("source");
      if (source == value.end() || !source->is_string()) continue;
      // The first match ends the search: a newer marker with source "policy_deny" hides an older
      // "explicit_human_deny".
      return source->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ai::AssistantMessage> maybe_append_final_reply_fallback(
    std::vector<ai::Message>& messages, session::AgentEndReason end_reason,
    const FinalReplyFallbackParams& params) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* assistant = std::get_if<ai::Message::Assistant>(&it->value);
    if (assistant && has_visible_text(*assistant)) return std::nullopt;
  }

  const std::optional<std::string>* chosen = nullptr;
  if (newest_marker_source(messages) == "explicit_human_deny") {
    chosen = &params.fallback_blocked_explicit_reply;
  } else if (end_reason == session::AgentEndReason::kMaxTurns) {
    chosen = &params.fallback_max_turns_reply;
  } else {
    chosen = &params.fallback_empty_reply;
  }
  // Each branch above sets the pointer, so only the optional behind it can be empty; a present ""
  // passes this test and becomes a reply.
  if (!*chosen) return std::nullopt;

  ai::AssistantMessage reply;
  reply.content.push_back(ai::ContentBlock::Text{**chosen});
  reply.stop_reason = ai::StopReason::kEndTurn;
  messages.emplace_back(reply);
  return reply;
}

}  // namespace tessaron::core::chat
