#pragma once

// The WeChat channel's configuration: one record that the host passes as the
// `config` parameter of every channel method, with camelCase keys, and that
// the channel hands back (normalize-config) with snake_case keys. Nothing is
// stored: each call normalises the value it was given.
//
//   input key               field                      default
//   accountId               account_id                 ""
//   token                   token                      ""
//   baseUrl                 base_url                   kDefaultBaseUrl
//   cdnBaseUrl              cdn_base_url               kDefaultCdnBaseUrl
//   dmPolicy                dm_policy                  open
//   groupPolicy             group_policy               disabled
//   allowFrom               allow_from                 []
//   groupAllowFrom          group_allow_from           []
//   splitMultilineMessages  split_multiline_messages   false
//   enabled                 enabled                    false
//   defaultAgentId          default_agent_id           ""
//
// A direct chat is admitted by default (dm_policy open), and "pairing"
// admits like "open": the channel does no pairing of its own.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::core::weixin {

// The gateway's and the media CDN's default base addresses (HTTPS, no
// trailing "/").
inline constexpr std::string_view kDefaultBaseUrl = "https://ilink.weixin.qq.com";
inline constexpr std::string_view kDefaultCdnBaseUrl = "https://media.weixin.qq.com/c2c";

// Admission of direct (one-to-one) chats.
enum class DmPolicy { kOpen, kAllowlist, kDisabled, kPairing };
// Admission of group chats.
enum class GroupPolicy { kOpen, kAllowlist, kDisabled };

// "open", "allowlist", "disabled", "pairing"; and back (exact, untrimmed).
std::string_view to_text(DmPolicy policy);
std::optional<DmPolicy> parse_dm_policy(std::string_view text);
// "open", "allowlist", "disabled"; and back (exact, untrimmed).
std::string_view to_text(GroupPolicy policy);
std::optional<GroupPolicy> parse_group_policy(std::string_view text);

struct WeixinConfig {
  std::string account_id{};
  std::string token{};
  std::string base_url{kDefaultBaseUrl};
  std::string cdn_base_url{kDefaultCdnBaseUrl};
  DmPolicy dm_policy = DmPolicy::kOpen;
  GroupPolicy group_policy = GroupPolicy::kDisabled;
  std::vector<std::string> allow_from{};
  std::vector<std::string> group_allow_from{};
  bool split_multiline_messages = false;
  bool enabled = false;
  std::string default_agent_id{};

  bool operator==(const WeixinConfig&) const = default;
};

// Builds a complete record from any JSON value; never fails. A non-object
// gives the defaults. Texts are trimmed (blank or non-string: ""); the two
// addresses lose every trailing "/" (blank: the default); policies are
// compared exactly and untrimmed (anything unknown: the default); allow-lists
// come from a comma-separated string or an array of strings, trimmed, blanks
// dropped, order and duplicates kept; booleans are true only for JSON true.
// Only the camelCase keys above are read.
WeixinConfig normalize_config_value(const nlohmann::json& value);

// The written form: the snake_case field names as keys, policies as their
// texts.
nlohmann::json to_json(const WeixinConfig& config);
void to_json(nlohmann::json& out, const WeixinConfig& config);

}  // namespace tessaron::core::weixin
