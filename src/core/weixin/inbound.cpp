/*
 * Turns one raw gateway message into an envelope and settles whether the configuration admits it.
 * normalize_inbound first works out sender, chat, text and media, then hands the filled envelope
 * to skip_reason, which reads the sender and chat from it; the verdict therefore has to come last.
 * A refused message still comes back with what was read from it, so the caller has to look at
 * `allow` before acting on it. No state is kept between messages.
 */
#include "core/weixin/inbound.h"

#include <algorithm>
#include <vector>

#include "core/weixin/fields.h"

namespace tessaron::core::weixin {
namespace {

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The trimmed "text" of the object under `key` of `item`, when there is one.
std::string nested_text(const nlohmann::json& item, std::string_view key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_object()) return {};
  return string_field(*it, "text");
}

// The first hit wins, and identity goes before policy: the account's own message is refused even
// in an open group. An allowlist that is empty admits nobody.
std::optional<std::string> skip_reason(const WeixinInboundEnvelope& e, const WeixinConfig& config) {
  if (e.sender_id.empty()) return "missing_sender_id";
  if (e.sender_id == config.account_id) return "self_message";
  if (e.chat_type == ChatType::kGroup) {
    switch (config.group_policy) {
      case GroupPolicy::kOpen:
        return std::nullopt;
      case GroupPolicy::kAllowlist:
        // The group's id is looked up here, not the sender's: `allow_from` has no say in group
        // messages.
        if (listed(config.group_allow_from, e.effective_chat_id)) return std::nullopt;
        return "group_not_in_allowlist";
      case GroupPolicy::kDisabled:
        return "group_policy_disabled";
    }
  }
  switch (config.dm_policy) {
    case DmPolicy::kOpen:
    case DmPolicy::kPairing:  // no pairing of our own: admitted like open
      return std::nullopt;
    case DmPolicy::kAllowlist:
      if (listed(config.allow_from, e.sender_id)) return std::nullopt;
      return "dm_not_in_allowlist";
    case DmPolicy::kDisabled:
      return "dm_policy_disabled";
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(ChatType type) { return type == ChatType::kGroup ? "group" : "dm"; }

std::optional<ChatType> parse_chat_type(std::string_view text) {
  if (text == "dm") return ChatType::kDm;
  if (text == "group") return ChatType::kGroup;
  return std::nullopt;
}

void to_json(nlohmann::json& out, const WeixinInboundEnvelope& e) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  out = nlohmann::json::object();
  out["sender_id"] = e.sender_id;
  out["message_id"] = e.message_id;
  out["chat_type"] = to_text(e.chat_type);
  out["effective_chat_id"] = e.effective_chat_id;
  out["conversation_key"] = e.conversation_key;
  out["channel_ref"] = e.channel_ref;
  out["context_token"] = optional(e.context_token);
  out["text"] = e.text;
  out["has_media_items"] = e.has_media_items;
  out["allow"] = e.allow;
  out["skip_reason"] = optional(e.skip_reason);
  out["raw_message"] = e.raw_message;
}

WeixinInboundEnvelope normalize_inbound(const nlohmann::json& message, const WeixinConfig& config) {
  WeixinInboundEnvelope e;
  e.raw_message = message;
  if (!message.is_object()) {
    e.skip_reason = "invalid_message";
    return e;
  }
  e.sender_id = string_field(message, "from_user_id");
  e.message_id =
      optional_string_field(message, "message_id").value_or(std::string(kGeneratedMessageId));

  std::string room_id = string_field(message, "room_id");
  std::string to_user_id = string_field(message, "to_user_id");
  // A room id wins over everything else. Without one, with account "bot" and msg_type 1, a message
  // to "g1" belongs to group "g1", while one to "bot" is a direct chat named after its sender, as
  // is any message when `account_id` is empty.
  if (!room_id.empty()) {
    e.chat_type = ChatType::kGroup;
    e.effective_chat_id = std::move(room_id);
  } else if (!to_user_id.empty() && !config.account_id.empty() && to_user_id != config.account_id &&
             i64_field(message, "msg_type") == 1) {
    e.chat_type = ChatType::kGroup;
    e.effective_chat_id = std::move(to_user_id);
  } else {
    e.chat_type = ChatType::kDm;
    e.effective_chat_id = e.sender_id;
  }
  e.conversation_key = e.effective_chat_id;
  if (!e.effective_chat_id.empty()) e.channel_ref = "weixin:" + e.effective_chat_id;
  e.context_token = optional_string_field(message, "context_token");

  if (auto items = message.find("item_list"); items != message.end() && items->is_array()) {
    // The loop runs on after a text is found, since a later item may still set `has_media_items`.
    // A voice item counts twice: [voice "hi", text "yo"] gives the text "hi" and marks media.
    for (const nlohmann::json& item : *items) {
      if (!item.is_object()) continue;
      std::optional<std::int64_t> type = i64_field(item, "type");
      if (!type) continue;
      if (*type >= 2 && *type <= 5) e.has_media_items = true;
      if (e.text.empty()) {
        if (*type == 1) e.text = nested_text(item, "text_item");
        if (*type == 3) e.text = nested_text(item, "voice_item");
      }
    }
  }

  e.skip_reason = skip_reason(e, config);
  e.allow = !e.skip_reason.has_value();
  return e;
}

}  // namespace tessaron::core::weixin
