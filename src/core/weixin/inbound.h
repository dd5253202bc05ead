#pragma once

// Inbound messages: one raw gateway message (an entry of the long poll's
// "msgs") turned into an envelope that says who sent it, in which chat,
// with which text, whether it carries media, and whether the configuration
// admits it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/weixin/config.h"

namespace tessaron::core::weixin {

enum class ChatType { kDm, kGroup };

// "dm", "group"; and back (exact).
std::string_view to_text(ChatType type);
std::optional<ChatType> parse_chat_type(std::string_view text);

// The placeholder id of a message without a usable "message_id".
inline constexpr std::string_view kGeneratedMessageId = "generated-message-id";

struct WeixinInboundEnvelope {
  std::string sender_id{};
  std::string message_id{};
  ChatType chat_type = ChatType::kDm;
  // The group's id for a group message, the sender's for a direct one.
  std::string effective_chat_id{};
  std::string conversation_key{};  // equal to effective_chat_id
  std::string channel_ref{};       // "weixin:{chat id}", "" without a chat id
  std::optional<std::string> context_token{};
  std::string text{};
  bool has_media_items = false;
  bool allow = false;
  // One of "invalid_message", "missing_sender_id", "self_message",
  // "group_policy_disabled", "group_not_in_allowlist", "dm_policy_disabled",
  // "dm_not_in_allowlist" (tested in that order); none when allowed.
  std::optional<std::string> skip_reason{};
  nlohmann::json raw_message{};  // the message as received

  bool operator==(const WeixinInboundEnvelope&) const = default;
};

// Every field as a key; absent ones as null.
void to_json(nlohmann::json& out, const WeixinInboundEnvelope& envelope);

// Normalises one gateway message; never fails. Reads "from_user_id",
// "message_id", "room_id", "to_user_id", "msg_type", "context_token" and
// "item_list" (each item's integer "type", "text_item.text",
// "voice_item.text"). A group message has a non-blank "room_id", or a
// "to_user_id" that differs from a non-empty `account_id` with "msg_type"
// the integer 1. The text is the first non-blank one of a type 1 (text) or
// type 3 (voice) item; types 2 to 5 are media.
WeixinInboundEnvelope normalize_inbound(const nlohmann::json& message, const WeixinConfig& config);

}  // namespace tessaron::core::weixin
