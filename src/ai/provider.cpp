/*
 * Maps provider types to their names and back, and supplies the default complete(), which drains
 * the stream of a concrete client into a single result.
 */
#include "ai/provider.h"

#include <utility>

namespace tessaron::ai {

std::string_view provider_type_name(ProviderType type) {
  switch (type) {
    case ProviderType::kAnthropic:
      return "anthropic";
    case ProviderType::kOpenAI:
      return "openai";
    case ProviderType::kGoogle:
      return "google";
    case ProviderType::kOpenRouter:
      return "openrouter";
    case ProviderType::kOpenAICompatible:
      return "openai-compatible";
    case ProviderType::kOstgrove:
      return "ostgrove";
  }
  // Reached only for a value outside the enumerators.
  return "anthropic";
}

std::optional<ProviderType> parse_provider_type(std::string_view name) {
  // Names are compared through provider_type_name, so both directions share one spelling. A new
  // type must be added to this list as well, or its name will not parse.
  for (auto type :
       {ProviderType::kAnthropic, ProviderType::kOpenAI, ProviderType::kGoogle,
        ProviderType::kOpenRouter, ProviderType::kOpenAICompatible, ProviderType::kOstgrove}) {
    if (provider_type_name(type) == name) return type;
  }
  return std::nullopt;
}

base::Result<AssistantMessage, LlmError> Provider::complete(StreamOptions options) const {
  std::unique_ptr<EventStream> events = stream(std::move(options));
  std::optional<AssistantMessage> last;
  while (auto event = events->next()) {
    if (auto* done = std::get_if<Done>(&*event)) {
      // Reading goes on after Done, so an error that follows still makes the call fail.
      last = std::move(done->message);
    } else if (auto* error = std::get_if<Error>(&*event)) {
      return base::Err(std::move(error->error));
    }
  }
  if (!last) return base::Err(LlmError::stream_error("No message received"));
  return std::move(*last);
}

}  // namespace tessaron::ai
