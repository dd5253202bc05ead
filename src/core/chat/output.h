#pragma once

// The output channel of a chat: the lines that a chat, its tools and its
// hooks write go through a sender of the process's channel of line texts
// (one text per line, without the line feed). The channel's writer adds the
// line feed. A send that the channel refuses (its writer has stopped, or the
// sender was revoked) drops the line without a report.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"

namespace tessaron::core::chat {

using OutputChannel = base::Channel<std::string>;
using OutputSender = OutputChannel::Sender;

// The "id" member of a chat line: the request's id, or null without one.
nlohmann::json id_json(const std::optional<std::string>& id);

// Called once, right before a request queues its final answer: a chat's
// "done" (or, after a failed run, its "error" event), a compaction's result,
// the error line that refuses a request. The stdio server takes the
// request's cancel token out of its table there, so that a cancel sent
// once the answer was read finds no request. Empty: nothing to call.
using BeforeAnswer = std::function<void()>;

// Calls `hook` when it is set.
inline void before_answer(const BeforeAnswer& hook) {
  if (hook) hook();
}

// Writes `value` as one compact line (base::dump_lossy: never fails, never
// empty) and sends it; a refused send is dropped.
void send_json_line(const OutputSender& output, const nlohmann::json& value);

// Sends the error line of a chat request, a generic object, so "error"
// comes before "id" (unlike a base::Response line):
//   {"error":{"code":-2,"message":"missing params"},"id":"7"}
void send_error_response(const OutputSender& output, const std::optional<std::string>& id,
                         std::int32_t code, std::string_view message);

}  // namespace tessaron::core::chat
