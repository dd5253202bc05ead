#pragma once

// How a provider type of the configuration file maps to the model clients'
// provider type.

#include "ai/provider.h"
#include "config/app_config.h"

namespace tessaron::core {

// anthropic → kAnthropic, openai → kOpenAI, google → kGoogle,
// openai-compatible → kOpenAICompatible. (OpenRouter and Ostgrove have no
// configured type.) Never fails.
ai::ProviderType to_ai_provider_type(config::ProviderType type);

}  // namespace tessaron::core
