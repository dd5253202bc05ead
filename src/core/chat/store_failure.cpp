/*
 * Reads one finished output line back and tells whether it reports lost data, looking in the
 * "agent_end" event of a chat or in the error object of a response line.
 */
#include "core/chat/store_failure.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tessaron::core::chat {

namespace {

bool holds(const nlohmann::json& text, std::string_view part) {
  return text.is_string() && text.get_ref<const std::string&>().find(part) != std::string::npos;
}

}  // namespace

bool reports_store_failure(std::string_view line) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and so
  // answers false.
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return false;
  const auto event = value.find("event");
  if (event != value.end()) {
    if (*event != "agent_end") return false;
    const auto data = value.find("data");
    if (data == value.end() || !data->is_object()) return false;
    const auto error = data->find("error");
    // Searched anywhere in the text, since a failed run's own error may come first.
    return error != data->end() &&
           (holds(*error, kMessagesNotStored) || holds(*error, kSummaryNotStored));
  }
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return false;
  const auto message = error->find("message");
  return message != error->end() && message->is_string() &&
         message->get_ref<const std::string&>().starts_with(kSummaryNotStored);
}

}  // namespace tessaron::core::chat
