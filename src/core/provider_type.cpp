/*
 * Translates the configured provider type into the model clients' enum, one case per value.
 */
#include "core/provider_type.h"

namespace tessaron::core {

ai::ProviderType to_ai_provider_type(config::ProviderType type) {
  switch (type) {
    case config::ProviderType::kAnthropic:
      return ai::ProviderType::kAnthropic;
    case config::ProviderType::kOpenai:
      return ai::ProviderType::kOpenAI;
    case config::ProviderType::kGoogle:
      return ai::ProviderType::kGoogle;
    case config::ProviderType::kOpenaiCompatible:
      return ai::ProviderType::kOpenAICompatible;
  }
  // Reached only when no case matches, such as a value cast from an integer.
  return ai::ProviderType::kAnthropic;
}

}  // namespace tessaron::core
