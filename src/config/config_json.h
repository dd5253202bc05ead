#pragma once

// The configuration records as generic JSON values, for the configuration
// methods of the request handlers.
//
// Writing: objects with keys in ascending byte order. Optional members are
// left out when absent, except compaction's `provider`, `model`,
// `reserve_tokens`, `keep_recent_tokens` and a model's `context_window` and
// `max_output_tokens`, which are written as null; `hooks` is left out when
// its `state` is empty; `api_key`, `base_url`, `providers`, `models`,
// `capabilities`, `defaults` and `compaction` are always written. Writing
// never fails.
//
// Reading: a record is read from an object (map form) or from an array of its
// members in declaration order (array form), at every depth. Unknown keys are
// ignored; present members are read in ascending byte order of their keys,
// then missing required members (`id`, `type`, `name`) are reported. Null
// stands for absent only for the optional members; elsewhere it is a wrong
// type. An array form longer than its record fails with "invalid length n,
// expected fewer elements in array". `type` is a name string or an object
// with one key, a name, whose value is null. The failure texts carry no
// position. Nothing is partly applied: a failure returns only the text.

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/app_config.h"

namespace tessaron::config {

nlohmann::json to_json(const AppConfig& config);
nlohmann::json to_json(const ProviderConfig& provider);
nlohmann::json to_json(const DefaultSettings& defaults);

base::Result<AppConfig> app_config_from_json(const nlohmann::json& value);
base::Result<ProviderConfig> provider_config_from_json(const nlohmann::json& value);
// A list of models: an array whose elements read as `ModelConfig`.
base::Result<std::vector<ModelConfig>> model_configs_from_json(const nlohmann::json& value);

}  // namespace tessaron::config
