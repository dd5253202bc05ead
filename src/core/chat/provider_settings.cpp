/*
 * Works out which AI provider, model and system prompt a request uses. A string "api_key" in the
 * parameters makes them the sole source of the provider settings; otherwise the configuration file
 * is loaded and an entry or the default pair is picked from it. The system prompt is resolved on
 * its own and loads the file itself, so even an inline request reads the configuration unless it
 * brings its own prompt. No state is kept between calls.
 */
#include "core/chat/provider_settings.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "config/config_store.h"
#include "config/system_prompt.h"
#include "core/provider_type.h"

namespace tessaron::core::chat {

namespace {

// Gives an owned copy, so callers may move from the result without touching the request.
// Parameters that are not an object give nothing, as does a member of another type: {"model":5}
// reads like {}.
std::optional<std::string> string_member(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A chat's set-up waits for another process's lock on the configuration
// file no longer than the store's limit.
base::WaitBounds lock_bounds() { return base::WaitBounds::within(config::kConfigLockWait, {}); }

config::ConfigStore open_store(const nlohmann::json& params) {
  if (auto path = string_member(params, "config_path")) return config::ConfigStore(*path);
  return config::ConfigStore::open_default();
}

// The checks run in a fixed order, so with several mistakes the first one decides the message:
// type missing, then model missing, then type unknown.
base::Result<ResolvedProvider, std::string> resolve_inline(const nlohmann::json& params,
                                                           std::string api_key) {
  std::optional<std::string> type_name = string_member(params, "provider_type");
  if (!type_name) return base::Err(std::string("inline mode requires params.provider_type"));
  std::optional<std::string> model = string_member(params, "model");
  if (!model) return base::Err(std::string("inline mode requires params.model"));
  std::optional<ai::ProviderType> type = ai::parse_provider_type(*type_name);
  if (!type) return base::Err("unknown provider_type: " + *type_name);
  ResolvedProvider out;
  out.config.api_key = std::move(api_key);
  // Copied here because the same string is moved into out.model below; moving it first would leave
  // the settings without a model name.
  out.config.model = *model;
  out.config.base_url = string_member(params, "base_url");
  out.config.provider_type = *type;
  out.model = std::move(*model);
  return out;
}

base::Result<ResolvedProvider, std::string> resolve_configured(const nlohmann::json& params) {
  base::Result<config::AppConfig, config::ConfigError> loaded =
      open_store(params).load(lock_bounds());
  if (!loaded) return base::Err("failed to load config: " + loaded.error().display());
  const config::AppConfig& app = *loaded;
  std::optional<std::string> model = string_member(params, "model");

  // A given id is final: when it matches no entry the request fails instead of falling back to the
  // default pair.
  if (std::optional<std::string> id = string_member(params, "provider_id")) {
    const config::ProviderConfig* provider = app.get_provider(*id);
    if (!provider) return base::Err("provider not found in config: " + *id);
    if (!model) {
      // Points into `loaded`, which lives until the function returns; the name is copied out
      // before that.
      const config::ModelConfig* first = provider->first_enabled_model();
      if (!first) {
        return base::Err("no model specified and provider " + *id + " has no enabled models");
      }
      model = first->name;
    }
    return ResolvedProvider{config_provider_to_ai(*provider, *model), *model};
  }

  // The pair is needed even when the request names a model, because the provider comes from it.
  // With the default pair p/m1, {"model":"m2"} gives p's key and URL with m2, while without a pair
  // the same request fails.
  std::optional<config::ProviderModel> pair = app.default_model();
  if (!pair)
    return base::Err(std::string("no provider specified and no default provider configured"));
  if (!model) model = pair->model->name;
  return ResolvedProvider{config_provider_to_ai(*pair->provider, *model), *model};
}

}  // namespace

base::Result<ResolvedProvider, std::string> resolve_provider_config(const nlohmann::json& params) {
  if (std::optional<std::string> api_key = string_member(params, "api_key")) {
    return resolve_inline(params, std::move(*api_key));
  }
  return resolve_configured(params);
}

ai::ProviderConfig config_provider_to_ai(const config::ProviderConfig& provider,
                                         const std::string& model) {
  ai::ProviderConfig out;
  out.api_key = provider.api_key;
  out.model = model;
  // An empty URL in the file leaves the setting unset, unlike inline mode, where an empty
  // "base_url" is passed on as given.
  if (!provider.base_url.empty()) out.base_url = provider.base_url;
  out.provider_type = to_ai_provider_type(provider.type);
  return out;
}

std::string resolve_system_prompt(const nlohmann::json& params) {
  std::optional<std::string> given = string_member(params, "system_prompt");
  if (given && !given->empty()) return std::move(*given);
  base::Result<config::AppConfig, config::ConfigError> loaded =
      open_store(params).load(lock_bounds());
  // The load error is dropped here, so an unreadable file costs the request only its configured
  // prompt.
  if (!loaded) return std::string(config::default_system_prompt());
  return loaded->build_system_prompt();
}

}  // namespace tessaron::core::chat
