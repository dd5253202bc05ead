/*
 * Checks how loosely typed JSON becomes a WeixinConfig and how that struct is written back. Small
 * tables go first through the text and integer readers, then whole objects through
 * normalize_config_value, whose result is compared as a full struct with the defaults plus the
 * changes a case names. Missing, blank or wrongly typed input ends in a default or an empty
 * optional, not in an error. Reading takes camelCase keys while to_json writes snake_case ones, so
 * the two do not form a round trip. The tests share no state and can run in any order.
 */
#include "core/weixin/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/weixin/fields.h"

namespace tessaron::core::weixin {
namespace weixin_config_test {

using nlohmann::json;

// U+3000 (ideographic space) and U+00A0 (no-break space) are white space;
// U+200B (zero-width space) is not.
constexpr const char* kIdeo = "\u3000";
constexpr const char* kNbsp = "\u00a0";
constexpr const char* kZwsp = "\u200b";

// Runs one object through three readers that differ in how they report "nothing there":
// string_field gives "", optional_string_field gives nullopt and trimmed_url_field gives its
// fallback. A number, a null, a blank text, a missing key and a non-object count alike as nothing.
TEST(WeixinFieldsTest, TextReaders) {
  struct Case {
    const char* name;
    json object;
    std::string text;                // string_field
    std::optional<std::string> opt;  // optional_string_field
    // The fallback is chosen on the trimmed text, before trailing slashes go. So " \t\n" gives
    // "D", but "/" is not blank: it loses its slash and stays "".
    std::string url;                 // trimmed_url_field with fallback "D"
  };
  const Case cases[] = {
      {"plain", {{"k", "abc"}}, "abc", "abc", "abc"},
      {"ideographic and no-break space trimmed",
       {{"k", std::string(kIdeo) + "abc" + kNbsp}},
       "abc",
       "abc",
       "abc"},
      {"zero-width space kept",
       {{"k", std::string(kZwsp) + "a"}},
       std::string(kZwsp) + "a",
       std::string(kZwsp) + "a",
       std::string(kZwsp) + "a"},
      {"blank", {{"k", " \t\n"}}, "", std::nullopt, "D"},
      {"missing", {{"other", "x"}}, "", std::nullopt, "D"},
      {"number", {{"k", 5}}, "", std::nullopt, "D"},
      {"null", {{"k", nullptr}}, "", std::nullopt, "D"},
      {"not an object", json::array({"k", "v"}), "", std::nullopt, "D"},
      {"url slashes", {{"k", " https://h/x// "}}, "https://h/x//", "https://h/x//", "https://h/x"},
      {"only a slash", {{"k", "/"}}, "/", "/", ""},
      {"slashes in blanks", {{"k", " // "}}, "//", "//", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(string_field(c.object, "k"), c.text);
    EXPECT_EQ(optional_string_field(c.object, "k"), c.opt);
    // No input holds "D", so a "D" in the result can only be the fallback.
    EXPECT_EQ(trimmed_url_field(c.object, "k", "D"), c.url);
  }
}

// The kind of the JSON number decides, not its value: 1.0 and 1e2 parse as floating point and are
// refused by both readers though they are whole.
TEST(WeixinFieldsTest, IntegerReadersTakeJsonIntegersOnly) {
  constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    json value;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  // The edges sit at the two maxima. 9223372036854775808 is one above the signed maximum, so
  // as_u64 alone takes it; 18446744073709551616 is one above the unsigned maximum, which the
  // parser turns into a double, so neither does. json(1) is stored signed and still passes as_u64,
  // which refuses just the negative one.
  const Case cases[] = {
      {"one", json(1), 1, 1},
      {"negative", json(-5), -5, std::nullopt},
      {"fraction 1.0", json::parse("1.0"), std::nullopt, std::nullopt},
      {"exponent 1e2", json::parse("1e2"), std::nullopt, std::nullopt},
      {"string", json("1"), std::nullopt, std::nullopt},
      {"boolean", json(true), std::nullopt, std::nullopt},
      {"i64 max", json(kMaxI64), kMaxI64, static_cast<std::uint64_t>(kMaxI64)},
      {"above i64", json::parse("9223372036854775808"), std::nullopt,
       std::uint64_t{9223372036854775808u}},
      {"u64 max", json::parse("18446744073709551615"), std::nullopt,
       std::numeric_limits<std::uint64_t>::max()},
      {"above u64", json::parse("18446744073709551616"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_i64(c.value), c.i64);
    EXPECT_EQ(as_u64(c.value), c.u64);
    // The same value under a key must read the same, which ties the field readers to as_i64 and
    // as_u64.
    json object{{"n", c.value}};
    EXPECT_EQ(i64_field(object, "n"), c.i64);
    EXPECT_EQ(u64_field(object, "n"), c.u64);
  }
  // A missing key and a value that is no object both end in nullopt instead of an exception.
  EXPECT_EQ(i64_field(json::object(), "n"), std::nullopt);
  EXPECT_EQ(u64_field(json(3), "n"), std::nullopt);
}

TEST(WeixinConfigTest, DefaultsAreWellFormedAddresses) {
  const WeixinConfig d;
  EXPECT_TRUE(d.base_url.starts_with("https://"));
  // Normalised URLs lose their trailing slashes, so the default has to be in that form too.
  EXPECT_NE(d.base_url.back(), '/');
  EXPECT_TRUE(d.cdn_base_url.starts_with("https://"));
  EXPECT_TRUE(d.cdn_base_url.ends_with("/c2c"));
  // The default URLs are spliced in from the struct, so changing one of them needs no edit here.
  // The comparison is between parsed values, so key order and spacing do not count.
  EXPECT_EQ(to_json(d), json::parse(R"({
    "account_id": "", "token": "", "base_url": ")" +
                                    d.base_url + R"(",
    "cdn_base_url": ")" + d.cdn_base_url +
                                    R"(", "dm_policy": "open",
    "group_policy": "disabled", "allow_from": [], "group_allow_from": [],
    "split_multiline_messages": false, "enabled": false, "default_agent_id": ""})"));
}

TEST(WeixinConfigTest, NonObjectsGiveTheDefaults) {
  for (const json& value : {json(nullptr), json("x"), json(3), json::array({1}), json::object()}) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(normalize_config_value(value), WeixinConfig{});
  }
}

TEST(WeixinConfigTest, Normalisation) {
  const WeixinConfig d;
  struct Case {
    const char* name;
    json input;
    WeixinConfig expected;
  };
  // Copies the defaults and applies one change, so a case names just the fields it expects to move
  // and the struct comparison catches any other field that moved.
  auto with = [&](auto change) {
    WeixinConfig c = d;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"texts trimmed",
       {{"accountId", std::string(kIdeo) + " bot@im "},
        {"token", " t "},
        {"defaultAgentId", " agent "}},
       with([](WeixinConfig& c) {
         c.account_id = "bot@im";
         c.token = "t";
         c.default_agent_id = "agent";
       })},
      {"blank account, non-string token",
       {{"accountId", "   "}, {"token", 42}, {"defaultAgentId", nullptr}},
       d},
      {"base url blanks and two slashes",
       {{"baseUrl", "  https://gw.example//  "}},
       with([](WeixinConfig& c) { c.base_url = "https://gw.example"; })},
      {"blank base url gives the default", {{"baseUrl", "   "}}, d},
      {"base url of one slash is empty", {{"baseUrl", "/"}}, with([](WeixinConfig& c) {
         // "/" is not blank, so the default is not used; stripping the slash then leaves an empty
         // URL.
         c.base_url = "";
       })},
      {"cdn url of slashes in blanks is empty", {{"cdnBaseUrl", " // "}}, with([](WeixinConfig& c) {
         c.cdn_base_url = "";
       })},
      {"policies exact",
       {{"dmPolicy", "allowlist"}, {"groupPolicy", "open"}},
       with([](WeixinConfig& c) {
         // Policy texts are matched as they stand, without trimming or case folding. Anything else
         // falls back to the default, which is open for direct messages and disabled for groups.
         c.dm_policy = DmPolicy::kAllowlist;
         c.group_policy = GroupPolicy::kOpen;
       })},
      {"dm disabled",
       {{"dmPolicy", "disabled"}, {"groupPolicy", "allowlist"}},
       with([](WeixinConfig& c) {
         c.dm_policy = DmPolicy::kDisabled;
         c.group_policy = GroupPolicy::kAllowlist;
       })},
      {"pairing", {{"dmPolicy", "pairing"}}, with([](WeixinConfig& c) {
         c.dm_policy = DmPolicy::kPairing;
       })},
      {"capitalised dm policy is open", {{"dmPolicy", "Disabled"}}, d},
      {"untrimmed dm policy is open", {{"dmPolicy", " disabled"}}, d},
      {"upper-case group policy is disabled", {{"groupPolicy", "OPEN"}}, d},
      {"non-string policies", {{"dmPolicy", 2}, {"groupPolicy", true}}, d},
      {"allow-list from a comma string", {{"allowFrom", " a ,b,, c "}}, with([](WeixinConfig& c) {
         // Splitting at the commas gives " a ", "b", "" and " c "; the parts are trimmed and the
         // empty one is dropped.
         c.allow_from = {"a", "b", "c"};
       })},
      {"allow-list from an array",
       {{"groupAllowFrom", json::array({" g1 ", 5, "", "g2", nullptr, "g1"})}},
       with([](WeixinConfig& c) {
         // The 5, the null and the empty text are skipped without spoiling the rest. Order and the
         // repeated "g1" are kept, so the list is not a set.
         c.group_allow_from = {"g1", "g2", "g1"};
       })},
      {"allow-list of another kind", {{"allowFrom", json::object({{"a", 1}})}}, d},
      {"booleans only from true",
       {{"splitMultilineMessages", true}, {"enabled", true}},
       with([](WeixinConfig& c) {
         // Just a JSON true switches a flag on; "true" and 1 leave it false, as a later case
         // shows.
         c.split_multiline_messages = true;
         c.enabled = true;
       })},
      {"string and number are not booleans",
       {{"enabled", "true"}, {"splitMultilineMessages", 1}},
       d},
      {"snake_case keys are not read",
       {{"account_id", "a"},
        {"base_url", "https://x"},
        {"dm_policy", "disabled"},
        {"allow_from", "a"},
        {"default_agent_id", "x"}},
       d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_config_value(c.input), c.expected);
  }
}

// Of the keys to_json writes, token and enabled are the two spelled the same in camelCase. The
// others, such as account_id against accountId, go unread and fall back to their defaults.
TEST(WeixinConfigTest, WrittenFormFedBackKeepsOnlyTokenAndEnabled) {
  WeixinConfig config;
  config.account_id = "bot";
  config.token = "tok";
  config.base_url = "https://gw.example";
  config.cdn_base_url = "https://cdn.example/c2c";
  config.dm_policy = DmPolicy::kDisabled;
  config.group_policy = GroupPolicy::kOpen;
  config.allow_from = {"a"};
  config.group_allow_from = {"g"};
  config.split_multiline_messages = true;
  config.enabled = true;
  config.default_agent_id = "agent";

  WeixinConfig expected;
  expected.token = "tok";
  expected.enabled = true;
  EXPECT_EQ(normalize_config_value(to_json(config)), expected);
}

TEST(WeixinConfigTest, PolicyTexts) {
  // parse_dm_policy must undo to_text for these values. It returns an optional, so a text it does
  // not know compares unequal here rather than throwing.
  for (auto p : {DmPolicy::kOpen, DmPolicy::kAllowlist, DmPolicy::kDisabled, DmPolicy::kPairing}) {
    EXPECT_EQ(parse_dm_policy(to_text(p)), p);
  }
  for (auto p : {GroupPolicy::kOpen, GroupPolicy::kAllowlist, GroupPolicy::kDisabled}) {
    EXPECT_EQ(parse_group_policy(to_text(p)), p);
  }
  // Pairing exists for direct messages and has no counterpart among the group policies.
  EXPECT_EQ(parse_group_policy("pairing"), std::nullopt);
}

}  // namespace weixin_config_test
}  // namespace tessaron::core::weixin
