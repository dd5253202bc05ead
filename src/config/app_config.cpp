/*
 * Finds providers and models in a loaded configuration and edits its provider list. Lookups scan
 * in list order and take the first match; a missing provider or model comes back as nullptr or
 * nullopt. default_model builds on get_provider and first_enabled_model and returns pointers into
 * the configuration itself, so its result must not outlive a change to the provider list or to
 * that provider's models.
 */
#include "config/app_config.h"

#include <algorithm>
#include <array>

#include "config/system_prompt.h"

namespace tessaron::config {
namespace {

// Both name functions read this table, which keeps the two directions in step. A new ProviderType
// needs a row and a larger array size; without the row it would be named "anthropic" and could not
// be parsed.
constexpr std::array<std::pair<ProviderType, std::string_view>, 4> kProviderTypeNames = {{
    {ProviderType::kAnthropic, "anthropic"},
    {ProviderType::kOpenai, "openai"},
    {ProviderType::kGoogle, "google"},
    {ProviderType::kOpenaiCompatible, "openai-compatible"},
}};

}  // namespace

std::string_view provider_type_name(ProviderType type) {
  for (const auto& [value, name] : kProviderTypeNames) {
    if (value == type) return name;
  }
  return "anthropic";  // unreachable: every enumerator is listed
}

std::optional<ProviderType> parse_provider_type(std::string_view name) {
  for (const auto& [value, text] : kProviderTypeNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

const ModelConfig* ProviderConfig::first_enabled_model() const {
  auto it =
      std::find_if(models.begin(), models.end(), [](const ModelConfig& m) { return m.enabled; });
  return it == models.end() ? nullptr : &*it;
}

bool AppConfig::add_provider(ProviderConfig provider) {
  if (get_provider(provider.id) != nullptr) return false;
  providers.push_back(std::move(provider));
  return true;
}

const ProviderConfig* AppConfig::get_provider(std::string_view id) const {
  auto it = std::find_if(providers.begin(), providers.end(),
                         [id](const ProviderConfig& p) { return p.id == id; });
  return it == providers.end() ? nullptr : &*it;
}

ProviderConfig* AppConfig::get_provider_mut(std::string_view id) {
  // The cast only takes off the const that get_provider adds; this function needs a non-const
  // object, whose providers may be modified.
  return const_cast<ProviderConfig*>(std::as_const(*this).get_provider(id));
}

bool AppConfig::remove_provider(std::string_view id) {
  return std::erase_if(providers, [id](const ProviderConfig& p) { return p.id == id; }) > 0;
}

std::optional<ProviderModel> AppConfig::default_model() const {
  const ProviderConfig* provider = nullptr;
  if (!defaults.provider.empty()) {
    provider = get_provider(defaults.provider);
  } else if (!providers.empty()) {
    provider = &providers.front();
  }
  if (provider == nullptr) return std::nullopt;

  const ModelConfig* model = nullptr;
  if (!defaults.model.empty()) {
    auto it = std::find_if(provider->models.begin(), provider->models.end(),
                           [this](const ModelConfig& m) { return m.name == defaults.model; });
    if (it != provider->models.end()) model = &*it;
  } else {
    // Only the chosen provider is searched: if the first provider has no enabled model, the result
    // is none even when the second has one.
    model = provider->first_enabled_model();
  }
  if (model == nullptr) return std::nullopt;
  return ProviderModel{provider, model};
}

std::string AppConfig::build_system_prompt() const {
  std::string prompt(default_system_prompt());
  if (system_prompt_extra.has_value() && !system_prompt_extra->empty()) {
    prompt += "\n\n";
    prompt += *system_prompt_extra;
  }
  return prompt;
}

}  // namespace tessaron::config
