#pragma once

// The records of the user configuration file and the lookups on a loaded
// configuration. All records are plain values that own their strings and
// lists; a loaded configuration belongs to whoever loaded it and needs no
// locking. Ids and names are compared by exact byte equality.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::config {

// The kind of API that a configured provider speaks.
enum class ProviderType { kAnthropic, kOpenai, kGoogle, kOpenaiCompatible };

// "anthropic", "openai", "google" or "openai-compatible".
std::string_view provider_type_name(ProviderType type);
// The type named exactly (case-sensitive) by `name`, or none.
std::optional<ProviderType> parse_provider_type(std::string_view name);

// One model of a provider.
struct ModelConfig {
  std::string name;
  std::optional<std::string> display_name;
  bool enabled = true;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  std::vector<std::string> capabilities;

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// One configured provider (an element of `AppConfig::providers`).
struct ProviderConfig {
  std::string id;
  ProviderType type = ProviderType::kAnthropic;
  std::string api_key;
  std::string base_url;  // empty: the provider type's default endpoint
  std::vector<ModelConfig> models;

  // The first model, in list order, whose `enabled` is true, or nullptr.
  // The pointer is valid while this provider is neither changed nor moved.
  const ModelConfig* first_enabled_model() const;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// The default choice of provider (by id) and model (by name); an empty string
// means that nothing is chosen.
struct DefaultSettings {
  std::string provider;
  std::string model;

  friend bool operator==(const DefaultSettings&, const DefaultSettings&) = default;
};

// Settings of summarising compaction, stored and handed back unchanged.
struct CompactionSettings {
  bool enabled = true;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint32_t> reserve_tokens;
  std::optional<std::uint32_t> keep_recent_tokens;

  friend bool operator==(const CompactionSettings&, const CompactionSettings&) = default;
};

// Settings of the messaging channels: free-form values, stored and handed
// back unchanged. A present member may hold JSON null (read from a TOML nan
// or inf); such a configuration cannot be written back as TOML.
struct ChannelsConfig {
  std::optional<nlohmann::json> fiveg;
  std::optional<nlohmann::json> whatsapp;
  std::optional<nlohmann::json> feishu;
  std::optional<nlohmann::json> wecom;
  std::optional<nlohmann::json> weixin;

  friend bool operator==(const ChannelsConfig&, const ChannelsConfig&) = default;
};

// The user's decisions on one project hook.
struct HookStateConfig {
  std::optional<bool> enabled;
  std::optional<std::string> trusted_hash;

  friend bool operator==(const HookStateConfig&, const HookStateConfig&) = default;
};

// Hook states by hook key, ordered byte-wise by key.
struct HooksSettings {
  std::map<std::string, HookStateConfig> state;

  friend bool operator==(const HooksSettings&, const HooksSettings&) = default;
};

// A model of a provider, as picked by `AppConfig::default_model`.
struct ProviderModel {
  const ProviderConfig* provider;
  const ModelConfig* model;
};

// The whole configuration file. A default-constructed value is the default
// configuration: no providers, empty defaults, compaction enabled, nothing
// else set.
struct AppConfig {
  std::optional<std::string> language;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_extra;
  std::vector<ProviderConfig> providers;
  DefaultSettings defaults;
  CompactionSettings compaction;
  std::optional<ChannelsConfig> channels;
  std::optional<std::string> skills_root;
  HooksSettings hooks;

  // Appends `provider` and returns true, unless a provider with its id is
  // already present: then nothing changes and the result is false.
  bool add_provider(ProviderConfig provider);

  // The first provider whose id equals `id`, or nullptr. Pointers are valid
  // until `providers` is next changed.
  const ProviderConfig* get_provider(std::string_view id) const;
  ProviderConfig* get_provider_mut(std::string_view id);

  // Removes every provider whose id equals `id`, keeping the order of the
  // others. True when at least one was removed.
  bool remove_provider(std::string_view id);

  // The default provider and model, or none:
  // - provider: the first whose id is `defaults.provider`, or the first of
  //   all when that is empty (no fallback when a named one is missing);
  // - model: the first of that provider's models named `defaults.model`,
  //   enabled or not, or its first enabled model when that is empty (no
  //   fallback when a named one is missing).
  std::optional<ProviderModel> default_model() const;

  // The built-in system prompt, followed by "\n\n" and `system_prompt_extra`
  // when that is present and not empty (nothing is trimmed). The
  // `system_prompt` member takes no part.
  std::string build_system_prompt() const;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

}  // namespace tessaron::config
