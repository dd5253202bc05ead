#pragma once

// Outbound requests to the gateway: a text message, a media message whose
// item the host supplies, and an upload-URL request. The builders only
// assemble JSON; they do no input/output and do not fail. Trimming the
// host's texts, refusing a missing recipient and making the client id are
// the caller's.
//
//   text or media, "ilink/bot/sendmessage":
//     {"msg": {"client_id", "context_token" (only when given),
//              "from_user_id": "", "item_list": [item], "message_state": 2,
//              "message_type": 2, "to_user_id"}}
//     a text item is {"text_item": {"text": text}, "type": 1}
//   upload URL, "ilink/bot/getuploadurl", flat:
//     {"aeskey", "filekey", "filesize", "media_type", "no_need_thumb",
//      "rawfilemd5", "rawsize", "to_user_id"}
//
// Every request carries the configuration's token and a 15 s time limit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/weixin/config.h"
#include "core/weixin/transport.h"

namespace tessaron::core::weixin {

inline constexpr std::string_view kSendMessageEndpoint = "ilink/bot/sendmessage";
inline constexpr std::string_view kGetUploadUrlEndpoint = "ilink/bot/getuploadurl";
inline constexpr std::uint64_t kOutboundTimeoutMs = 15000;

// "weixin-" and a fresh random version 4 UUID, hyphenated, lower case.
std::string new_client_id();

WeixinTransportRequest build_text_message_request(const WeixinConfig& config, std::string_view to,
                                                  std::string_view text,
                                                  const std::optional<std::string>& context_token,
                                                  std::string_view client_id);

// `item` goes into "item_list" unchanged and unchecked (any JSON value).
WeixinTransportRequest build_media_message_request(const WeixinConfig& config, std::string_view to,
                                                   nlohmann::json item,
                                                   const std::optional<std::string>& context_token,
                                                   std::string_view client_id);

// Reads the eight keys of `upload`: "media_type" an integer within i64 (else
// 3); "rawsize" and "filesize" non-negative integers (else 0);
// "no_need_thumb" a JSON boolean (else true); "to_user_id", "rawfilemd5",
// "filekey" and "aeskey" trimmed texts (else ""). Other keys are not sent.
WeixinTransportRequest build_upload_url_request(const WeixinConfig& config,
                                                const nlohmann::json& upload);

// What a send answers: the client id, the request as posted (without
// base_info) and the gateway's answer, unexamined.
struct WeixinSendResult {
  std::string message_id{};
  WeixinTransportRequest request{};
  nlohmann::json response{};
};
using WeixinSendTextResult = WeixinSendResult;
using WeixinSendMediaResult = WeixinSendResult;

// {"message_id", "request", "response"}.
void to_json(nlohmann::json& out, const WeixinSendResult& result);

}  // namespace tessaron::core::weixin
