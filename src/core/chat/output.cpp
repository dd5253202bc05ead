/*
 * Turns the JSON values of a chat into text lines and queues them on the output channel, with
 * error lines built here and sent the same way as other values.
 */
#include "core/chat/output.h"

#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace tessaron::core::chat {

void send_json_line(const OutputSender& output, const nlohmann::json& value) {
  output.send(base::dump_lossy(value));
}

nlohmann::json id_json(const std::optional<std::string>& id) {
  return id ? nlohmann::json(*id) : nlohmann::json(nullptr);
}

void send_error_response(const OutputSender& output, const std::optional<std::string>& id,
                         std::int32_t code, std::string_view message) {
  // nlohmann's default object sorts its keys, so "error" precedes "id" whatever the order written
  // here.
  nlohmann::json line{{"error", nlohmann::json{{"code", code}, {"message", std::string(message)}}},
                      {"id", id_json(id)}};
  send_json_line(output, line);
}

}  // namespace tessaron::core::chat
