/*
 * Turns a host's script into steps and plays them back as gateway answers, and writes requests and
 * exchanges as JSON. The parser yields the list that the constructor takes over, and each post
 * then uses up one step from the front.
 */
#include "core/weixin/transport.h"

#include <utility>

namespace tessaron::core::weixin {

void to_json(nlohmann::json& out, const WeixinTransportRequest& request) {
  out = nlohmann::json{
      {"endpoint", request.endpoint},
      {"timeout_ms", request.timeout_ms},
      {"token", request.token},
      {"payload", request.payload},
  };
}

void to_json(nlohmann::json& out, const WeixinTransportResponse& response) {
  out = nlohmann::json{{"request", response.request}, {"response", response.response}};
}

// The steps move into a deque because post removes them from the front.
SequenceTransport::SequenceTransport(std::vector<TransportStep> steps)
    : steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())) {}

base::Result<nlohmann::json> SequenceTransport::post(const WeixinTransportRequest& request,
                                                     std::stop_token /*stop*/) {
  // Logged before the empty check, so a post that finds no step left is still recorded.
  log_.push_back(request);
  if (steps_.empty()) return base::Err(std::string("sequence transport exhausted"));
  // Moved out first, as pop_front destroys the element; a scripted failure uses up its step too.
  TransportStep step = std::move(steps_.front());
  steps_.pop_front();
  if (auto* failure = std::get_if<TransportFailure>(&step)) {
    return base::Err(std::move(failure->message));
  }
  return std::get<nlohmann::json>(std::move(step));
}

base::Result<std::vector<TransportStep>> parse_transport_sequence(
    const std::vector<nlohmann::json>& elements) {
  std::vector<TransportStep> steps;
  steps.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const nlohmann::json& element = elements[i];
    const std::string at = "sequence[" + std::to_string(i) + "]";
    if (!element.is_object()) return base::Err(at + " must be an object");
    // Presence decides, not value: [{"response": null}, {"error": 5}] accepts element 0, then
    // fails with "sequence[1] must include either response or error".
    if (auto response = element.find("response"); response != element.end()) {
      steps.emplace_back(std::in_place_type<nlohmann::json>, *response);
      continue;
    }
    auto error = element.find("error");
    if (error == element.end() || !error->is_string()) {
      return base::Err(at + " must include either response or error");
    }
    steps.emplace_back(TransportFailure{error->get<std::string>()});
  }
  return steps;
}

}  // namespace tessaron::core::weixin
