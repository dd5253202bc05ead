/*
 * Picks the client class for a configured provider type and hands the settings over to it.
 */
#include <memory>
#include <utility>

#include "ai/anthropic_provider.h"
#include "ai/google_provider.h"
#include "ai/openai_provider.h"
#include "ai/provider.h"

namespace tessaron::ai {

std::unique_ptr<Provider> create_provider(ProviderConfig config) {
  switch (config.provider_type) {
    case ProviderType::kAnthropic:
      return std::make_unique<AnthropicProvider>(std::move(config));
    case ProviderType::kGoogle:
      return std::make_unique<GoogleProvider>(std::move(config));
    case ProviderType::kOpenAI:
    case ProviderType::kOpenRouter:
    case ProviderType::kOpenAICompatible:
    case ProviderType::kOstgrove:
      return std::make_unique<OpenAIProvider>(std::move(config));
  }
  // Reached only when provider_type holds a value outside the enumerators; the caller then gets a
  // null pointer.
  return nullptr;
}

}  // namespace tessaron::ai
