/*
 * Pins down how the configuration is turned into JSON and read back, including the exact wording
 * of each error. Writing is checked by comparing the compact dump, whose keys come out sorted,
 * with a literal string. Reading goes through app_config_from_json for a whole configuration or
 * provider_config_from_json for one provider, and both give either a value or an error text. The
 * round trip joins the two directions, and the failure table runs malformed shapes through the two
 * small helpers.
 */
#include "config/config_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::config {
namespace config_json_test {

using nlohmann::json;

// A successful read gives "OK" instead of an error, so a case that wrongly succeeds shows up as a
// plain mismatch in the table. The text must be valid JSON, because json::parse throws on a syntax
// error before the reader is reached.
std::string read_error(const char* text) {
  auto config = app_config_from_json(json::parse(text));
  return config.ok() ? "OK" : config.error();
}

std::string provider_error(const char* text) {
  auto provider = provider_config_from_json(json::parse(text));
  return provider.ok() ? "OK" : provider.error();
}

// Absent values are not all written alike: the unset compaction members appear as null, while
// language, channels and hooks are left out altogether.
TEST(ConfigJsonTest, WritesTheDefaultConfiguration) {
  EXPECT_EQ(to_json(AppConfig{}).dump(),
            R"({"compaction":{"enabled":true,"keep_recent_tokens":null,"model":null,)"
            R"("provider":null,"reserve_tokens":null},"defaults":{"model":"","provider":""},)"
            R"("providers":[]})");
}

// The unset max_output_tokens is written as null, but the unset display_name is left out, so a
// reader of this JSON must expect both forms.
TEST(ConfigJsonTest, WritesAProviderWithNullsForAbsentNumbers) {
  ProviderConfig provider;
  provider.id = "p1";
  provider.type = ProviderType::kOpenai;
  ModelConfig model;
  model.name = "m1";
  model.context_window = 128000;
  model.capabilities = {"text"};
  provider.models.push_back(model);
  EXPECT_EQ(to_json(provider).dump(),
            R"({"api_key":"","base_url":"","id":"p1","models":[{"capabilities":["text"],)"
            R"("context_window":128000,"enabled":true,"max_output_tokens":null,"name":"m1"}],)"
            R"("type":"openai"})");
  EXPECT_EQ(to_json(DefaultSettings{"p", "m"}).dump(), R"({"model":"m","provider":"p"})");
}

TEST(ConfigJsonTest, WritesEveryMemberSorted) {
  AppConfig config;
  config.language = "zh";
  config.system_prompt = "s";
  config.system_prompt_extra = "e";
  config.skills_root = "/r";
  config.channels = ChannelsConfig{};
  config.channels->weixin = json::parse(R"({"b":1,"a":[null]})");
  // A channel that is set and holds JSON null is written as null, whereas feishu and wecom, which
  // are not set, do not appear. The hook states below follow the leaving-out rule instead: "/a"
  // has no enabled key and "z" has no trusted_hash.
  config.channels->fiveg = json(nullptr);
  config.hooks.state["z"] = HookStateConfig{true, std::nullopt};
  config.hooks.state["/a"] = HookStateConfig{std::nullopt, "h"};
  config.compaction.reserve_tokens = 5;
  EXPECT_EQ(to_json(config).dump(),
            R"({"channels":{"fiveg":null,"weixin":{"a":[null],"b":1}},)"
            R"("compaction":{"enabled":true,"keep_recent_tokens":null,"model":null,)"
            R"("provider":null,"reserve_tokens":5},"defaults":{"model":"","provider":""},)"
            R"("hooks":{"state":{"/a":{"trusted_hash":"h"},"z":{"enabled":true}}},)"
            R"("language":"zh","providers":[],"skills_root":"/r","system_prompt":"s",)"
            R"("system_prompt_extra":"e"})");
}

TEST(ConfigJsonTest, RoundTripsThroughJson) {
  AppConfig config;
  // An empty language must come back as an empty string and not as an absent one. The same care
  // applies to the reserve of 0 below, and 4294967295 is the largest value a 32-bit limit can
  // hold.
  config.language = "";
  ProviderConfig provider;
  provider.id = "p";
  provider.type = ProviderType::kOpenaiCompatible;
  provider.api_key = "k";
  ModelConfig model;
  model.name = "m";
  model.display_name = "M";
  model.enabled = false;
  model.max_output_tokens = 4294967295u;
  provider.models = {model, model};
  config.providers = {provider};
  config.defaults = {"p", "m"};
  config.compaction = CompactionSettings{false, "cp", "cm", 0u, 1u};
  config.channels = ChannelsConfig{};
  config.channels->wecom = json::parse(R"({"x":[1,2.5,null,{"y":{}}]})");
  config.hooks.state["k"] = HookStateConfig{false, "t"};
  // Dumping to text and parsing again makes the reader work on values as the JSON parser types
  // them, not on the objects to_json built.
  auto back = app_config_from_json(json::parse(to_json(config).dump()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, config);
}

TEST(ConfigJsonTest, ReadsDefaultsAndAlternativeForms) {
  // An empty array counts as a configuration whose positional members are all missing, so it gives
  // the defaults just as {} does. Unknown keys are skipped, and null stands for absent in channels
  // and language.
  for (const char* text :
       {"{}", "[]", R"({"version":2})", R"({"channels":null,"language":null})"}) {
    auto config = app_config_from_json(json::parse(text));
    ASSERT_TRUE(config.ok()) << text << ": " << config.error();
    EXPECT_EQ(*config, AppConfig{}) << text;
  }

  // A provider may be an array of its members in order. Members missing from the end take their
  // defaults, but id and type are required: this array of two is enough, while one of length 1 is
  // refused in the failure table.
  auto provider = provider_config_from_json(json::parse(R"(["p1","openai"])"));
  ASSERT_TRUE(provider.ok()) << provider.error();
  EXPECT_EQ(provider->id, "p1");
  EXPECT_EQ(provider->type, ProviderType::kOpenai);
  EXPECT_EQ(provider->api_key, "");
  EXPECT_TRUE(provider->models.empty());

  // An enum value may also be an object with the variant as its single key and null as its value.
  // An empty id is accepted, since only its presence is checked.
  provider = provider_config_from_json(json::parse(R"({"id":"","type":{"google":null}})"));
  ASSERT_TRUE(provider.ok()) << provider.error();
  EXPECT_EQ(provider->type, ProviderType::kGoogle);

  auto config = app_config_from_json(
      json::parse(R"({"defaults":["p1","m1"],"providers":[["p","anthropic","","",[{"name":"m"}]]],)"
                  R"("channels":{"weixin":null},"hooks":{},)"
                  R"("compaction":{"provider":null,"reserve_tokens":null},)"
                  R"("x":[1,2,3]})"));
  ASSERT_TRUE(config.ok()) << config.error();
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(config->defaults, (DefaultSettings{"p1", "m1"}));
  EXPECT_TRUE(config->providers[0].models[0].enabled);
  EXPECT_FALSE(config->providers[0].models[0].context_window.has_value());
  ASSERT_TRUE(config->channels.has_value());
  // A null entry reads as a channel that is not set, so a channel holding null does not survive
  // being written and read again.
  EXPECT_EQ(*config->channels, ChannelsConfig{});
  EXPECT_TRUE(config->hooks.state.empty());
  // Present channels without an entry write back as {}; an empty state leaves
  // hooks out; the unknown key is gone.
  json written = to_json(*config);
  EXPECT_EQ(written["channels"], json::object());
  EXPECT_FALSE(written.contains("hooks"));
  EXPECT_FALSE(written.contains("x"));
}

TEST(ConfigJsonTest, ChannelNullsInsideValuesAreKept) {
  const char* text = R"({"channels":{"feishu":{"a":null,"b":[null,1]}}})";
  auto config = app_config_from_json(json::parse(text));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(to_json(*config)["channels"], json::parse(text)["channels"]);
}

TEST(ConfigJsonTest, Failures) {
  struct Case {
    const char* name;
    const char* text;
    bool as_provider;
    const char* error;
  };
  const char* kVariants = ", expected one of `anthropic`, `openai`, `google`, `openai-compatible`";
  // The table keeps only a pointer into this string, so it must outlive the cases.
  const std::string openrouter = std::string("unknown variant `openrouter`") + kVariants;
  // Limits are tested one step past their edge: 4294967296 is one more than a 32-bit value holds,
  // a model array may have 6 elements and fails with 7, and the configuration array fails with 10.
  // A float is refused even when it is whole, as 128000.0 is. When several things are wrong, only
  // the first one met is reported: in the last case the second provider lacks its type, so the
  // number after it is never mentioned.
  const Case cases[] = {
      {"provider with only id", R"({"id":"p"})", true, "missing field `type`"},
      {"provider without id and type", R"({"api_key":"k"})", true, "missing field `id`"},
      {"provider array of its id", R"(["p"])", true,
       "invalid length 1, expected struct ProviderConfig with 5 elements"},
      {"provider array too long", R"(["p","openai","","",[],1])", true,
       "invalid length 6, expected fewer elements in array"},
      {"openrouter", R"({"id":"p","type":"openrouter"})", true, openrouter.c_str()},
      {"type object with null key value and unknown name", R"({"id":"p","type":{"x":null}})", true,
       "unknown variant `x`, expected one of `anthropic`, `openai`, `google`, "
       "`openai-compatible`"},
      {"type object empty", R"({"id":"p","type":{}})", true,
       "invalid value: map, expected map with a single key"},
      {"type object with two keys", R"({"id":"p","type":{"openai":null,"google":null}})", true,
       "invalid value: map, expected map with a single key"},
      {"type object with a value", R"({"id":"p","type":{"openai":{}}})", true,
       "invalid type: map, expected unit"},
      {"type number", R"({"id":"p","type":1})", true,
       "invalid type: integer `1`, expected string or map"},
      {"type null", R"({"id":"p","type":null})", true,
       "invalid type: null, expected string or map"},
      {"api_key null", R"({"id":"p","type":"openai","api_key":null})", true,
       "invalid type: null, expected a string"},
      {"context window too large",
       R"({"providers":[{"id":"p","type":"openai","models":[)"
       R"({"name":"m","context_window":4294967296}]}]})",
       false, "invalid value: integer `4294967296`, expected u32"},
      {"context window negative", R"({"compaction":{"reserve_tokens":-1}})", false,
       "invalid value: integer `-1`, expected u32"},
      {"context window float", R"({"compaction":{"reserve_tokens":128000.0}})", false,
       "invalid type: floating point `128000.0`, expected u32"},
      {"enabled as string",
       R"({"providers":[["p","openai","","",[{"name":"m","enabled":"false"}]]]})", false,
       "invalid type: string \"false\", expected a boolean"},
      {"model too long", R"({"providers":[["p","openai","","",[["m",null,true,null,null,[],0]]]]})",
       false, "invalid length 7, expected fewer elements in array"},
      {"model array empty", R"({"providers":[["p","openai","","",[[]]]]})", false,
       "invalid length 0, expected struct ModelConfig with 6 elements"},
      {"hooks null", R"({"hooks":null})", false,
       "invalid type: null, expected struct HooksSettings"},
      {"defaults null", R"({"defaults":null})", false,
       "invalid type: null, expected struct DefaultSettings"},
      {"providers null", R"({"providers":null})", false, "invalid type: null, expected a sequence"},
      {"compaction string", R"({"compaction":"x"})", false,
       "invalid type: string \"x\", expected struct CompactionSettings"},
      {"channels number", R"({"channels":3})", false,
       "invalid type: integer `3`, expected struct ChannelsConfig"},
      {"state array", R"({"hooks":{"state":[]}})", false, "invalid type: sequence, expected a map"},
      {"state null", R"({"hooks":{"state":null}})", false, "invalid type: null, expected a map"},
      {"hook state bool", R"({"hooks":{"state":{"k":true}}})", false,
       "invalid type: boolean `true`, expected struct HookStateConfig"},
      {"whole config a string", R"("x")", false,
       "invalid type: string \"x\", expected struct AppConfig"},
      {"app array too long", R"([null,null,null,[],{},{},null,null,{},1])", false,
       "invalid length 10, expected fewer elements in array"},
      // Present keys are examined in ascending byte order before missing
      // ones are reported.
      {"api_key before type", R"({"type":"nope","api_key":1})", true,
       "invalid type: integer `1`, expected a string"},
      {"base_url before missing id", R"({"type":"openai","base_url":false})", true,
       "invalid type: boolean `false`, expected a string"},
      {"models before type", R"({"id":"p","type":"nope","models":[{}]})", true,
       "missing field `name`"},
      {"first failing element", R"({"providers":[{"id":"a","type":"openai"},{"id":"b"},1]})", false,
       "missing field `type`"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, not a part of it, so any change of wording in the reader has
    // to be made here too.
    std::string got = c.as_provider ? provider_error(c.text) : read_error(c.text);
    EXPECT_EQ(got, c.error) << c.name;
  }
}

}  // namespace config_json_test
}  // namespace tessaron::config
