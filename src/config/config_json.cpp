/*
 * Turns configuration records into generic JSON values and reads them back. Writing is one to_json
 * overload per record, the outer records calling those of the records they hold. Reading hands a
 * pointer to the caller's value to the shared record reader, which sees JSON only through
 * JsonAdapter. The nodes are pointers into that value, so it must stay alive and unchanged until
 * the read returns.
 */
#include "config/config_json.h"

#include "config/record_reader.h"

namespace tessaron::config {
namespace {

using detail::NodeKind;
using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& value) {
  // Both branches are made json so that the conditional has one type.
  return value.has_value() ? json(*value) : json(nullptr);
}

json to_json(const ModelConfig& model) {
  json out = json::object();
  out["name"] = model.name;
  if (model.display_name) out["display_name"] = *model.display_name;
  out["enabled"] = model.enabled;
  out["context_window"] = or_null(model.context_window);
  out["max_output_tokens"] = or_null(model.max_output_tokens);
  out["capabilities"] = model.capabilities;
  return out;
}

json to_json(const CompactionSettings& compaction) {
  json out = json::object();
  out["enabled"] = compaction.enabled;
  out["provider"] = or_null(compaction.provider);
  out["model"] = or_null(compaction.model);
  out["reserve_tokens"] = or_null(compaction.reserve_tokens);
  out["keep_recent_tokens"] = or_null(compaction.keep_recent_tokens);
  return out;
}

json to_json(const ChannelsConfig& channels) {
  // Starting from an object matters: a default json is null, while channels that are present with
  // none set must come out as {}, distinct from no "channels" key at all.
  json out = json::object();
  if (channels.fiveg) out["fiveg"] = *channels.fiveg;
  if (channels.whatsapp) out["whatsapp"] = *channels.whatsapp;
  if (channels.feishu) out["feishu"] = *channels.feishu;
  if (channels.wecom) out["wecom"] = *channels.wecom;
  if (channels.weixin) out["weixin"] = *channels.weixin;
  return out;
}

json to_json(const HookStateConfig& state) {
  json out = json::object();
  if (state.enabled) out["enabled"] = *state.enabled;
  if (state.trusted_hash) out["trusted_hash"] = *state.trusted_hash;
  return out;
}

// Reads records from a generic JSON value: null is a value of its own (absent
// for optional members), an over-long array form fails, and the variant
// value of `{"type": {"openai": null}}` must be null.
struct JsonAdapter {
  using Node = const json*;
  static constexpr bool kSurplusElementsFail = true;

  // The library's parser stores 5 as unsigned and -5 as a signed integer, so both map to kInteger;
  // 5.0 is a float and stays kFloat. Binary and discarded values fall to kOther.
  static NodeKind kind(Node n) {
    switch (n->type()) {
      case json::value_t::null:
        return NodeKind::kNull;
      case json::value_t::boolean:
        return NodeKind::kBoolean;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        return NodeKind::kInteger;
      case json::value_t::number_float:
        return NodeKind::kFloat;
      case json::value_t::string:
        return NodeKind::kString;
      case json::value_t::array:
        return NodeKind::kArray;
      case json::value_t::object:
        return NodeKind::kTable;
      default:
        return NodeKind::kOther;
    }
  }

  static json scalar(Node n) { return *n; }
  // Refers to the text inside the node without copying it. get_ref throws on another type, so
  // kind() must have given kString first; boolean() needs kBoolean in the same way.
  static const std::string& string(Node n) { return n->get_ref<const std::string&>(); }
  static bool boolean(Node n) { return n->get<bool>(); }
  static std::string describe_other(Node n) { return base::describe_value(*n); }
  static std::size_t size(Node n) { return n->size(); }
  // The const index operator does no bounds check, so `i` must be below size(n).
  static Node at(Node n, std::size_t i) { return &(*n)[i]; }
  static std::size_t member_count(Node n) { return n->size(); }

  // nlohmann::json keeps object keys in a std::map: ascending byte order.
  template <class F>
  static base::Result<void> each_member(Node n, F f) {
    // The first failure ends the walk, so key order decides which error is reported: for {"type":
    // 1, "id": 2} the callback gets "id" first. The key view points into the object and must not
    // outlive it.
    for (auto it = n->begin(); it != n->end(); ++it) {
      auto read = f(std::string_view(it.key()), &it.value());
      if (!read) return read;
    }
    return {};
  }

  // A deep copy, so the result does not depend on the input's lifetime.
  static json free_value(Node n) { return *n; }
  // A JSON value holds no source position, so the node adds nothing to the message.
  static std::string fail(Node, std::string message) { return message; }
  static bool is_unit(Node n) { return n->is_null(); }
};

using JsonRecords = detail::Records<JsonAdapter>;

}  // namespace

json to_json(const ProviderConfig& provider) {
  json out = json::object();
  out["id"] = provider.id;
  out["type"] = std::string(provider_type_name(provider.type));
  out["api_key"] = provider.api_key;
  out["base_url"] = provider.base_url;
  // Made an array up front so that a provider without models gives [] and not null.
  json models = json::array();
  for (const auto& model : provider.models) models.push_back(to_json(model));
  out["models"] = std::move(models);
  return out;
}

json to_json(const DefaultSettings& defaults) {
  // The library makes an object of a braced list when each element is a pair starting with a
  // string, so this is {"provider": ..., "model": ...} and not an array of arrays.
  return json{{"provider", defaults.provider}, {"model", defaults.model}};
}

json to_json(const AppConfig& config) {
  json out = json::object();
  if (config.language) out["language"] = *config.language;
  if (config.system_prompt) out["system_prompt"] = *config.system_prompt;
  if (config.system_prompt_extra) out["system_prompt_extra"] = *config.system_prompt_extra;
  json providers = json::array();
  for (const auto& provider : config.providers) providers.push_back(to_json(provider));
  out["providers"] = std::move(providers);
  out["defaults"] = to_json(config.defaults);
  out["compaction"] = to_json(config.compaction);
  if (config.channels) out["channels"] = to_json(*config.channels);
  if (config.skills_root) out["skills_root"] = *config.skills_root;
  if (!config.hooks.state.empty()) {
    json state = json::object();
    // An entry with neither member set still gets its key, with {} as value.
    for (const auto& [key, entry] : config.hooks.state) state[key] = to_json(entry);
    // The outer braces hold a single pair, which gives {"state": {...}}.
    out["hooks"] = json{{"state", std::move(state)}};
  }
  return out;
}

base::Result<AppConfig> app_config_from_json(const json& value) {
  return JsonRecords::read_app(&value);
}

base::Result<ProviderConfig> provider_config_from_json(const json& value) {
  return JsonRecords::read_provider(&value);
}

base::Result<std::vector<ModelConfig>> model_configs_from_json(const json& value) {
  // The model reader is passed as a template argument and applied to the list's elements, so a
  // model here is read by the same JsonRecords code as the other records.
  return detail::read_list<JsonAdapter, ModelConfig, &JsonRecords::read_model>(&value);
}

}  // namespace tessaron::config
