#pragma once

// The provider settings and the system prompt of a chat or a compaction
// request, from the request's parameters or from the configuration file.
// Parameters are read, never logged: an inline API key arrives here.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ai/provider.h"
#include "base/result.h"
#include "config/app_config.h"

namespace tessaron::core::chat {

// The client settings and the model name (always the settings' own model).
struct ResolvedProvider {
  ai::ProviderConfig config;
  std::string model;
};

// Reads the provider from `params` (members of another JSON type count as
// absent):
//  - inline, exactly when "api_key" is a string ("" too): "provider_type"
//    then "model" must be strings, the type one of the six client type names
//    (case-sensitive); "base_url" when a string ("" stays present);
//  - otherwise configured: the file "config_path" or the default one;
//    "provider_id" picks an entry, "model" (unchecked) or its first enabled
//    model; without "provider_id" the configured default pair must exist and
//    "model" replaces only its model name.
// Fails with one of:
//   "inline mode requires params.provider_type"
//   "inline mode requires params.model"
//   "unknown provider_type: {}"
//   "failed to load config: {}"
//   "provider not found in config: {}"
//   "no model specified and provider {} has no enabled models"
//   "no provider specified and no default provider configured"
// Loading a missing configuration file creates it from the template.
base::Result<ResolvedProvider, std::string> resolve_provider_config(const nlohmann::json& params);

// The client settings of a configured provider: its key, `model`, its base
// URL when not empty, its type's client code.
ai::ProviderConfig config_provider_to_ai(const config::ProviderConfig& provider,
                                         const std::string& model);

// A non-empty "system_prompt" parameter unchanged; otherwise the loaded
// configuration's prompt (the built-in one plus its extra text); the
// built-in prompt when the configuration cannot be loaded. Never fails.
std::string resolve_system_prompt(const nlohmann::json& params);

}  // namespace tessaron::core::chat
