/*
 * Builds a WeixinConfig from a JSON object and writes one back as JSON. normalize_config_value has
 * no error path: the helpers here read an absent key or a value of another type as an empty list,
 * false or no string. Input keys are camelCase and output keys snake_case, so the two forms are
 * not interchangeable; of the written keys, only "token" and "enabled" would be found again on
 * reading.
 */
#include "core/weixin/config.h"

#include "base/text.h"
#include "core/weixin/fields.h"

namespace tessaron::core::weixin {
namespace {

// A comma-separated string or an array of strings; trimmed, blanks dropped.
std::vector<std::string> read_list(const nlohmann::json& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end()) return out;
  auto add = [&](std::string_view piece) {
    piece = base::trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  if (it->is_string()) {
    std::string_view text = it->get_ref<const std::string&>();
    while (true) {
      // Without a further comma substr takes the whole rest, so the last piece is added before the
      // loop ends. "a, ,b" gives "a" and "b"; the blank middle piece is dropped by add.
      std::size_t comma = text.find(',');
      add(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  } else if (it->is_array()) {
    // Elements are not split at commas: ["a,b"] is one entry, while the string "a,b" is two.
    // Elements that are not strings are skipped and the rest still count.
    for (const auto& element : *it) {
      if (element.is_string()) add(element.get_ref<const std::string&>());
    }
  }
  return out;
}

// Only a JSON true counts; "true" and 1 read as false. The type test must come first, because
// get<bool> throws on another type.
bool read_true(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The exact string under `key`, when it is one.
std::optional<std::string_view> raw_string(const nlohmann::json& object, std::string_view key) {
  // The view points into the JSON string, so it is valid only while `object` lives unchanged.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::string_view to_text(DmPolicy policy) {
  switch (policy) {
    case DmPolicy::kOpen:
      return "open";
    case DmPolicy::kAllowlist:
      return "allowlist";
    case DmPolicy::kDisabled:
      return "disabled";
    case DmPolicy::kPairing:
      return "pairing";
  }
  return "open";
}

std::optional<DmPolicy> parse_dm_policy(std::string_view text) {
  // The match is exact: "Open" or " open" gives no policy.
  for (DmPolicy p :
       {DmPolicy::kOpen, DmPolicy::kAllowlist, DmPolicy::kDisabled, DmPolicy::kPairing}) {
    if (to_text(p) == text) return p;
  }
  return std::nullopt;
}

std::string_view to_text(GroupPolicy policy) {
  switch (policy) {
    case GroupPolicy::kOpen:
      return "open";
    case GroupPolicy::kAllowlist:
      return "allowlist";
    case GroupPolicy::kDisabled:
      return "disabled";
  }
  return "disabled";
}

std::optional<GroupPolicy> parse_group_policy(std::string_view text) {
  for (GroupPolicy p : {GroupPolicy::kOpen, GroupPolicy::kAllowlist, GroupPolicy::kDisabled}) {
    if (to_text(p) == text) return p;
  }
  return std::nullopt;
}

WeixinConfig normalize_config_value(const nlohmann::json& value) {
  WeixinConfig config;
  // Null, an array or a scalar gives the default config.
  if (!value.is_object()) return config;
  config.account_id = string_field(value, "accountId");
  config.token = string_field(value, "token");
  config.base_url = trimmed_url_field(value, "baseUrl", kDefaultBaseUrl);
  config.cdn_base_url = trimmed_url_field(value, "cdnBaseUrl", kDefaultCdnBaseUrl);
  // An absent or non-string value keeps the struct's default, while a string that does not parse
  // sets the fallback given here. The fallbacks differ: "x" under both keys gives kOpen for
  // dm_policy but kDisabled for group_policy.
  if (auto text = raw_string(value, "dmPolicy")) {
    config.dm_policy = parse_dm_policy(*text).value_or(DmPolicy::kOpen);
  }
  if (auto text = raw_string(value, "groupPolicy")) {
    config.group_policy = parse_group_policy(*text).value_or(GroupPolicy::kDisabled);
  }
  // Both lists are read whatever the policies say, with order and duplicates kept.
  config.allow_from = read_list(value, "allowFrom");
  config.group_allow_from = read_list(value, "groupAllowFrom");
  config.split_multiline_messages = read_true(value, "splitMultilineMessages");
  config.enabled = read_true(value, "enabled");
  config.default_agent_id = string_field(value, "defaultAgentId");
  return config;
}

// The token is written unchanged, so the result needs the same care as the config itself.
nlohmann::json to_json(const WeixinConfig& config) {
  return nlohmann::json{
      {"account_id", config.account_id},
      {"token", config.token},
      {"base_url", config.base_url},
      {"cdn_base_url", config.cdn_base_url},
      {"dm_policy", to_text(config.dm_policy)},
      {"group_policy", to_text(config.group_policy)},
      {"allow_from", config.allow_from},
      {"group_allow_from", config.group_allow_from},
      {"split_multiline_messages", config.split_multiline_messages},
      {"enabled", config.enabled},
      {"default_agent_id", config.default_agent_id},
  };
}

// The two-argument form is the one the JSON library calls when a WeixinConfig is assigned to a
// json value.
void to_json(nlohmann::json& out, const WeixinConfig& config) { out = to_json(config); }

}  // namespace tessaron::core::weixin
