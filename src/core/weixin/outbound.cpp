/*
 * Assembles the requests for outgoing gateway calls; sending them is left to a transport. Text and
 * media messages both end in message_request, which wraps one item in the common message object,
 * so a change there reaches both. The upload request is built apart, as a flat payload made afresh
 * from the host's fields, with a default in place of each unusable one. Token and time limit are
 * set the same way in both paths.
 */
#include "core/weixin/outbound.h"

#include <utility>

#include "base/uuid.h"
#include "core/weixin/fields.h"

namespace tessaron::core::weixin {
namespace {

constexpr int kTextItemType = 1;
// What the gateway calls a bot's reply, sent in one piece.
constexpr int kBotMessageType = 2;
constexpr int kFinishedMessageState = 2;
constexpr std::int64_t kDefaultUploadMediaType = 3;

WeixinTransportRequest message_request(const WeixinConfig& config, std::string_view to,
                                       nlohmann::json item,
                                       const std::optional<std::string>& context_token,
                                       std::string_view client_id) {
  // `item_list` is made with json::array because a media item may be any JSON value: in plain
  // braces the single item ["a", 1] would be taken for a key and its value and become {"a": 1}.
  nlohmann::json msg{
      {"from_user_id", ""},
      {"to_user_id", to},
      {"client_id", client_id},
      {"message_type", kBotMessageType},
      {"message_state", kFinishedMessageState},
      {"item_list", nlohmann::json::array({std::move(item)})},
  };
  // Presence alone decides: a token that is given but empty is still sent.
  if (context_token) msg["context_token"] = *context_token;
  return WeixinTransportRequest{
      .endpoint = std::string(kSendMessageEndpoint),
      .timeout_ms = kOutboundTimeoutMs,
      .token = config.token,
      .payload = nlohmann::json{{"msg", std::move(msg)}},
  };
}

}  // namespace

// Each call makes another id, so the caller keeps the one it sends.
std::string new_client_id() { return "weixin-" + base::new_uuid_v4(); }

WeixinTransportRequest build_text_message_request(const WeixinConfig& config, std::string_view to,
                                                  std::string_view text,
                                                  const std::optional<std::string>& context_token,
                                                  std::string_view client_id) {
  // The double braces make `text_item` an object; with single ones it would be the array ["text",
  // text].
  nlohmann::json item{{"type", kTextItemType}, {"text_item", {{"text", text}}}};
  return message_request(config, to, std::move(item), context_token, client_id);
}

WeixinTransportRequest build_media_message_request(const WeixinConfig& config, std::string_view to,
                                                   nlohmann::json item,
                                                   const std::optional<std::string>& context_token,
                                                   std::string_view client_id) {
  return message_request(config, to, std::move(item), context_token, client_id);
}

WeixinTransportRequest build_upload_url_request(const WeixinConfig& config,
                                                const nlohmann::json& upload) {
  // Only a real boolean changes this: the number 0 or the text "false" leaves it true.
  bool no_need_thumb = true;
  if (upload.is_object()) {
    auto it = upload.find("no_need_thumb");
    if (it != upload.end() && it->is_boolean()) no_need_thumb = it->get<bool>();
  }
  nlohmann::json payload{
      {"media_type", i64_field(upload, "media_type").value_or(kDefaultUploadMediaType)},
      {"to_user_id", string_field(upload, "to_user_id")},
      {"rawsize", u64_field(upload, "rawsize").value_or(0)},
      {"rawfilemd5", string_field(upload, "rawfilemd5")},
      {"filesize", u64_field(upload, "filesize").value_or(0)},
      {"no_need_thumb", no_need_thumb},
      {"filekey", string_field(upload, "filekey")},
      {"aeskey", string_field(upload, "aeskey")},
  };
  return WeixinTransportRequest{
      .endpoint = std::string(kGetUploadUrlEndpoint),
      .timeout_ms = kOutboundTimeoutMs,
      .token = config.token,
      .payload = std::move(payload),
  };
}

void to_json(nlohmann::json& out, const WeixinSendResult& result) {
  out = nlohmann::json{
      {"message_id", result.message_id},
      {"request", result.request},
      {"response", result.response},
  };
}

}  // namespace tessaron::core::weixin
