/*
 * Feeds TOML texts to `read_config_toml` and checks the `AppConfig` it builds or the error it
 * gives. Successful reads mostly go through `read_ok`, which reports a failure and hands back a
 * default configuration, while tests of errors call the reader directly. The cases cover the
 * accepted spellings of each record, defaults, skipped keys, conversion of channel values to JSON
 * and the wording and position of errors. The later tests build texts around the nesting limit,
 * where a loaded configuration must also survive being written as JSON and parsed again, and texts
 * with non-ASCII characters inside and outside strings.
 */
#include "config/toml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/strict_json.h"
#include "base/text.h"
#include "config/config_json.h"
#include "config/config_template.h"

namespace tessaron::config {
namespace toml_reader_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The name is the one member set, so comparing with this result also checks that the others kept
// their defaults.
ModelConfig named_model(std::string name) {
  ModelConfig model;
  model.name = std::move(name);
  return model;
}

// Members not named here, such as the token counts, stay at their defaults, and a provider left
// out means none is set.
CompactionSettings compaction_with(bool enabled, std::optional<std::string> provider = {}) {
  CompactionSettings settings;
  settings.enabled = enabled;
  settings.provider = std::move(provider);
  return settings;
}

// The EXPECT does not stop the test: after a failed read the caller goes on with `AppConfig{}`.
// That equals a configuration full of defaults, so the comparison that follows may still pass and
// the failure shows only through the EXPECT here.
AppConfig read_ok(const std::string& text) {
  auto config = read_config_toml(text);
  EXPECT_TRUE(config.ok()) << text << "\n=> " << (config.ok() ? "" : config.error());
  return config.ok() ? *config : AppConfig{};
}

// Whatever the template sets outside its comments must equal the built-in default, or the last
// comparison fails. A changed default therefore has to be changed in both places.
TEST(TomlReaderTest, EmptyFileCommentsAndTemplateGiveTheDefaults) {
  EXPECT_EQ(read_ok(""), AppConfig{});
  EXPECT_EQ(read_ok("# only a comment\n\n# another\n"), AppConfig{});
  EXPECT_EQ(read_ok(std::string(config_template())), AppConfig{});
}

// The text mixes the spellings on purpose. `[[providers.models]]` adds to the latest
// `[[providers]]` element, while the second provider lists its models inline, one as a table and
// one as an array. The key `"/proj"` is quoted because a bare key cannot hold a slash.
TEST(TomlReaderTest, ReadsEveryMember) {
  AppConfig config = read_ok(R"(
language = "zh"
system_prompt = "sp"
system_prompt_extra = "extra"
skills_root = "/s"

[[providers]]
id = "p1"
type = "openai-compatible"
api_key = "k"
base_url = "http://b"

[[providers.models]]
name = "m1"
display_name = "M one"
enabled = false
context_window = 4294967295
max_output_tokens = 0
capabilities = ["text", "vision"]

[[providers.models]]
name = "m2"

[[providers]]
id = "p2"
type = "google"
models = [{ name = "g" }, ["h", "H"]]

[defaults]
provider = "p1"
model = "m1"

[compaction]
enabled = false
provider = "cp"
model = "cm"
reserve_tokens = 16384
keep_recent_tokens = 20000

[channels]
fiveg = 7

[channels.weixin]
enabled = true
rooms = [1, 2.5]

[hooks.state."/proj"]
enabled = false
trusted_hash = "abc"

[hooks.state.plain]
)");
  EXPECT_EQ(config.language, "zh");
  EXPECT_EQ(config.system_prompt, "sp");
  EXPECT_EQ(config.system_prompt_extra, "extra");
  EXPECT_EQ(config.skills_root, "/s");
  ASSERT_EQ(config.providers.size(), 2u);
  const auto& p1 = config.providers[0];
  EXPECT_EQ(p1.id, "p1");
  EXPECT_EQ(p1.type, ProviderType::kOpenaiCompatible);
  EXPECT_EQ(p1.api_key, "k");
  EXPECT_EQ(p1.base_url, "http://b");
  ASSERT_EQ(p1.models.size(), 2u);
  EXPECT_EQ(p1.models[0].display_name, "M one");
  EXPECT_FALSE(p1.models[0].enabled);
  // 4294967295 is 2^32 - 1, the largest value the member takes; one more is an error in the
  // Failures test.
  EXPECT_EQ(p1.models[0].context_window, 4294967295u);
  EXPECT_EQ(p1.models[0].max_output_tokens, 0u);
  EXPECT_EQ(p1.models[0].capabilities, (std::vector<std::string>{"text", "vision"}));
  // Defaults of a model.
  EXPECT_EQ(p1.models[1], named_model("m2"));
  const auto& p2 = config.providers[1];
  EXPECT_EQ(p2.type, ProviderType::kGoogle);
  EXPECT_EQ(p2.api_key, "");
  ASSERT_EQ(p2.models.size(), 2u);
  EXPECT_EQ(p2.models[0].name, "g");
  EXPECT_EQ(p2.models[1].name, "h");
  // The model was written `["h", "H"]`: an array fills name first and display name second.
  EXPECT_EQ(p2.models[1].display_name, "H");
  EXPECT_EQ(config.defaults, (DefaultSettings{"p1", "m1"}));
  EXPECT_EQ(config.compaction, (CompactionSettings{false, "cp", "cm", 16384u, 20000u}));
  ASSERT_TRUE(config.channels.has_value());
  EXPECT_EQ(config.channels->fiveg, nlohmann::json(7));
  // Channel contents have no fixed members. The table is kept as JSON, with the integer 1 and the
  // float 2.5 side by side in one array.
  EXPECT_EQ(config.channels->weixin, nlohmann::json::parse(R"({"enabled":true,"rooms":[1,2.5]})"));
  EXPECT_FALSE(config.channels->whatsapp.has_value());
  ASSERT_EQ(config.hooks.state.size(), 2u);
  EXPECT_EQ(config.hooks.state.at("/proj"), (HookStateConfig{false, "abc"}));
  // An empty table still makes an entry in the map, holding the default state.
  EXPECT_EQ(config.hooks.state.at("plain"), HookStateConfig{});
}

// Each member falls back to its own default, so a table that is present but sets nothing reads
// like one that is absent. Channels are the exception, because their table is optional.
TEST(TomlReaderTest, AbsentAndPartialTables) {
  EXPECT_TRUE(read_ok("[compaction]\n").compaction.enabled);
  EXPECT_FALSE(read_ok("[compaction]\nenabled = false\n").compaction.enabled);
  // Comparing the whole record shows that setting one member leaves the others at their defaults.
  EXPECT_EQ(read_ok("[compaction]\nenabled = false\n").compaction, compaction_with(false));
  // An empty channels table differs from none.
  EXPECT_FALSE(read_ok("").channels.has_value());
  auto channels = read_ok("[channels]\n").channels;
  ASSERT_TRUE(channels.has_value());
  EXPECT_EQ(*channels, ChannelsConfig{});
  EXPECT_EQ(
      read_ok("[[providers]]\nid = \"\"\ntype = \"openai\"\n[[providers.models]]\nname = \"\"\n")
          .providers[0]
          .models[0]
          .name,
      "");
}

// The unknown keys sit in the root, a provider, a model, the defaults, a hook state and beside
// `state` in the hooks. `version` and `odd` have to come before the first header, since after it
// they would belong to that table. The skipped value includes a `nan` inside nested containers, so
// the shape of an ignored value must not matter either.
TEST(TomlReaderTest, UnknownKeysAreSkippedAtEveryLevel) {
  AppConfig config = read_ok(R"(
version = 3
odd = { deep = [1, "two", { x = nan }] }
[[providers]]
id = "p"
type = "openai"
colour = "blue"
[[providers.models]]
name = "m"
speed = 1.5
[defaults]
extra = true
[hooks.state.k]
note = "n"
[hooks.other]
x = 1
)");
  ASSERT_EQ(config.providers.size(), 1u);
  EXPECT_EQ(config.providers[0].models[0], named_model("m"));
  EXPECT_EQ(config.hooks.state.at("k"), HookStateConfig{});
}

// JSON has no NaN, infinity or date, so the reader has to map these: the first two become null and
// a date becomes its text.
TEST(TomlReaderTest, ChannelValuesBecomeJson) {
  AppConfig config = read_ok(R"(
[channels]
fiveg = nan
whatsapp = -inf
feishu = [1, 1.0, "s", true, [nan], 1979-05-27]
wecom = { a = { b = [] } }
weixin = { enabled = true }
)");
  const auto& ch = *config.channels;
  // A float that is not finite becomes null, also nested.
  ASSERT_TRUE(ch.fiveg.has_value());
  // A null value is still a present channel, unlike a key that was never written, which leaves the
  // optional empty.
  EXPECT_TRUE(ch.fiveg->is_null());
  EXPECT_TRUE(ch.whatsapp->is_null());
  const auto& feishu = *ch.feishu;
  ASSERT_EQ(feishu.size(), 6u);
  // The kind is asked for directly because the JSON library compares numbers by value: 1 and 1.0
  // would be equal, and a lost distinction would go unnoticed.
  EXPECT_TRUE(feishu[0].is_number_integer());
  EXPECT_TRUE(feishu[1].is_number_float());
  EXPECT_TRUE(feishu[4][0].is_null());
  EXPECT_EQ(feishu[5], "1979-05-27");
  EXPECT_EQ(*ch.wecom, nlohmann::json::parse(R"({"a":{"b":[]}})"));
  EXPECT_EQ(*ch.weixin, nlohmann::json::parse(R"({"enabled":true})"));
}

// A type is written either as a string or as a table with exactly one key, the type's name, whose
// value must be an empty table or an empty array. Names are matched exactly, so `OpenAI` is
// unknown although `openai` is accepted.
TEST(TomlReaderTest, ProviderTypeForms) {
  struct Case {
    const char* type_value;
    // The wanted type also chooses the branch in the loop: with a value the read must succeed and
    // `error` is not looked at.
    std::optional<ProviderType> want;  // none: the read fails
    const char* error;
  };
  // The list of accepted names that follows an unknown one in the message. A new provider type has
  // to be added here in the reader's order.
  const char* kUnknown = ", expected one of `anthropic`, `openai`, `google`, `openai-compatible`";
  const Case cases[] = {
      {R"("anthropic")", ProviderType::kAnthropic, ""},
      {R"("openai")", ProviderType::kOpenai, ""},
      {R"("google")", ProviderType::kGoogle, ""},
      {R"("openai-compatible")", ProviderType::kOpenaiCompatible, ""},
      {R"({ openai = {} })", ProviderType::kOpenai, ""},
      {R"({ google = [] })", ProviderType::kGoogle, ""},
      {R"("openrouter")", std::nullopt, "unknown variant `openrouter`"},
      {R"("ostgrove")", std::nullopt, "unknown variant `ostgrove`"},
      {R"("OpenAI")", std::nullopt, "unknown variant `OpenAI`"},
      {R"({ openrouter = {} })", std::nullopt, "unknown variant `openrouter`"},
      {R"({ openai = 1 })", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({ openai = { x = 1 } })", std::nullopt, "invalid type: map, expected unit"},
      {R"({ openai = [1] })", std::nullopt, "invalid type: sequence, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({ openai = {}, google = {} })", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"([])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    // `type_value` is pasted in as raw TOML, which is why the string cases carry their own quotes.
    std::string text = "[[providers]]\nid = \"p\"\ntype = " + std::string(c.type_value) + "\n";
    auto config = read_config_toml(text);
    if (c.want) {
      ASSERT_TRUE(config.ok()) << c.type_value << ": " << config.error();
      EXPECT_EQ(config->providers[0].type, *c.want) << c.type_value;
    } else {
      ASSERT_FALSE(config.ok()) << c.type_value;
      EXPECT_THAT(config.error(), HasSubstr(c.error)) << c.type_value;
      if (std::string(c.error).starts_with("unknown variant")) {
        EXPECT_THAT(config.error(), HasSubstr(kUnknown)) << c.type_value;
      }
    }
  }
  // The standard-table spelling of the same form.
  auto config = read_ok("[[providers]]\nid = \"p\"\n[providers.type.openai-compatible]\n");
  // The header belongs to the latest `[[providers]]` element and gives `type` a table with the
  // single key `openai-compatible`, whose value is an empty table.
  EXPECT_EQ(config.providers[0].type, ProviderType::kOpenaiCompatible);
}

// Required members are checked in declaration order, so a provider that lacks both id and type is
// reported for its id. An array needs only the required members: one element is too short for a
// provider, while two are enough. Whole numbers written as floats, such as 128000.0, are refused
// for integer members. With several bad providers the first in the list is the one reported.
TEST(TomlReaderTest, Failures) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // the failure starts with this text
  };
  const Case cases[] = {
      {"provider without type", "[[providers]]\nid = \"p\"\n", "missing field `type`"},
      {"provider without id and type", "[[providers]]\napi_key = \"k\"\n", "missing field `id`"},
      {"model without name", "[[providers]]\nid = \"p\"\ntype = \"openai\"\n[[providers.models]]\n",
       "missing field `name`"},
      {"u32 one too large",
       "[[providers]]\nid = \"p\"\ntype = \"openai\"\n[[providers.models]]\nname = \"m\"\n"
       "context_window = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", "[compaction]\nreserve_tokens = -1\n",
       "invalid value: integer `-1`, expected u32"},
      {"u32 float", "[compaction]\nkeep_recent_tokens = 128000.0\n",
       "invalid type: floating point `128000.0`, expected u32"},
      {"u32 string", "[compaction]\nkeep_recent_tokens = \"1\"\n",
       "invalid type: string \"1\", expected u32"},
      {"string from integer", "language = 5\n", "invalid type: integer `5`, expected a string"},
      {"boolean from string", "[compaction]\nenabled = \"false\"\n",
       "invalid type: string \"false\", expected a boolean"},
      {"list from string",
       "[[providers]]\nid = \"p\"\ntype = \"openai\"\n[[providers.models]]\n"
       "name = \"m\"\ncapabilities = \"text\"\n",
       "invalid type: string \"text\", expected a sequence"},
      {"capability not a string",
       "[[providers]]\nid = \"p\"\ntype = \"openai\"\nmodels = [{ name = \"m\", capabilities = [1] "
       "}]\n",
       "invalid type: integer `1`, expected a string"},
      {"providers not a list", "providers = 1\n", "invalid type: integer `1`, expected a sequence"},
      {"provider not a record", "providers = [1]\n",
       "invalid type: integer `1`, expected struct ProviderConfig"},
      {"model not a record", "[[providers]]\nid = \"p\"\ntype = \"openai\"\nmodels = [\"m\"]\n",
       "invalid type: string \"m\", expected struct ModelConfig"},
      {"defaults not a record", "defaults = \"p\"\n",
       "invalid type: string \"p\", expected struct DefaultSettings"},
      {"compaction not a record", "compaction = true\n",
       "invalid type: boolean `true`, expected struct CompactionSettings"},
      {"channels not a record", "channels = 1.5\n",
       "invalid type: floating point `1.5`, expected struct ChannelsConfig"},
      {"hooks not a record", "hooks = 1\n",
       "invalid type: integer `1`, expected struct HooksSettings"},
      {"state not a map", "[hooks]\nstate = []\n", "invalid type: sequence, expected a map"},
      {"hook state not a record", "[hooks.state]\nk = 1\n",
       "invalid type: integer `1`, expected struct HookStateConfig"},
      {"provider array too short", "providers = [[\"p\"]]\n",
       "invalid length 1, expected struct ProviderConfig with 5 elements"},
      {"model array empty", "providers = [[\"p\", \"openai\", \"\", \"\", [[]]]]\n",
       "invalid length 0, expected struct ModelConfig with 6 elements"},
      {"first failing provider", "providers = [[\"p\", \"openai\"], [\"q\", \"nope\"], 3]\n",
       "unknown variant `nope`"},
      {"datetime where a string is expected", "language = 1979-05-27\n",
       "invalid type: datetime `1979-05-27`, expected a string"},
      {"syntax error", "language = \n", ""},
      {"duplicate key", "language = \"a\"\nlanguage = \"b\"\n", ""},
  };
  for (const auto& c : cases) {
    auto config = read_config_toml(c.text);
    ASSERT_FALSE(config.ok()) << c.name;
    // Only the start is compared, since the position follows it; the next line checks that a
    // position is there at all. The exact numbers are tested separately.
    EXPECT_THAT(config.error(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(config.error(), HasSubstr(" at line ")) << c.name << ": " << config.error();
  }
}

TEST(TomlReaderTest, ErrorsCarryThePositionOfTheValue) {
  auto config = read_config_toml("language = \"zh\"\n\n[compaction]\nreserve_tokens = -5\n");
  ASSERT_FALSE(config.ok());
  // The column is that of the value, not the key: `reserve_tokens` takes 14 columns and the blank,
  // equals sign and blank take 15 to 17, so the minus sign is at 18. The empty line counts as a
  // line.
  EXPECT_EQ(config.error(), "invalid value: integer `-5`, expected u32 at line 4 column 18");
}

// Each record may be an array whose elements go to its members by position. Members past the end
// of the array take their defaults, and elements past the last member are dropped. Reordering the
// members of a record would therefore change what such files mean.
TEST(TomlReaderTest, ArrayFormsFillInDeclarationOrder) {
  AppConfig config = read_ok(R"(
providers = [["p", "openai"], ["q", "google", "key", "url", [["m", "M", false, 5, 6, ["t"], "surplus"]], "surplus"]]
defaults = ["p1", "m1", "surplus"]
compaction = [false, "cp"]
channels = [1, "two"]
hooks = [{ k = [true, "h"] }]
)");
  ASSERT_EQ(config.providers.size(), 2u);
  EXPECT_EQ(config.providers[0].id, "p");
  EXPECT_EQ(config.providers[0].type, ProviderType::kOpenai);
  EXPECT_EQ(config.providers[0].api_key, "");
  EXPECT_TRUE(config.providers[0].models.empty());
  EXPECT_EQ(config.providers[1].base_url, "url");
  // Six members are filled and the seventh element is ignored, as is the sixth of the provider
  // around it.
  EXPECT_EQ(config.providers[1].models[0],
            (ModelConfig{"m", "M", false, 5u, 6u, std::vector<std::string>{"t"}}));
  EXPECT_EQ(config.defaults, (DefaultSettings{"p1", "m1"}));
  EXPECT_EQ(config.compaction, compaction_with(false, "cp"));
  EXPECT_EQ(config.channels->fiveg, nlohmann::json(1));
  EXPECT_EQ(config.channels->whatsapp, nlohmann::json("two"));
  EXPECT_FALSE(config.channels->feishu.has_value());
  // The single element of the `hooks` array is the `state` map, and k is itself an array holding
  // the enabled flag and then the hash.
  EXPECT_EQ(config.hooks.state.at("k"), (HookStateConfig{true, "h"}));
}

// Gives n keys for n of 1 or more. For 0 the loop does not run and the result is still one key.
std::string dotted_keys(std::size_t n) {
  std::string out = "a";
  for (std::size_t i = 1; i < n; ++i) out += ".a";
  return out;
}

// A configuration that load accepts is written by `config load` as JSON and
// read back by `config save`: its tree must pass the JSON reader's limit,
// however the file built it. Each shape is tried at every size across the
// limit; some sizes load and some do not.
TEST(TomlReaderTest, WhatLoadsPassesTheJsonReaderBack) {
  // `path` grows by one key each round, and the assignment inside the expression yields the longer
  // path for that round's header. Two rounds give `[[channels.fiveg.a]]` and
  // `[[channels.fiveg.a.a]]`. Each header passes through the elements of the arrays before it, so
  // a round adds two levels, an array and its element, for 3 + 2n in all.
  auto chained_arrays = [](std::size_t n) {
    std::string text, path = "channels.fiveg";
    for (std::size_t i = 0; i < n; ++i) text += "[[" + (path += ".a") + "]]\nb = 1\n";
    return text;
  };
  // The root, `channels` and `fiveg` are three levels, and x and y add two each. The n keys of the
  // header then make 7 + n, which crosses the limit between 120 and 121.
  auto table_below_arrays = [](std::size_t n) {
    std::string text = "[[channels.fiveg.x]]\n[[channels.fiveg.x.y]]\n";
    return text + "[channels.fiveg.x.y." + dotted_keys(n) + "]\n";
  };
  // Five levels lead to the element of x. The n keys open n - 1 tables and the value two arrays,
  // so the total is n + 6 and the last size to pass is 121.
  auto keys_below_an_array = [](std::size_t n) {
    return "[[channels.fiveg.x]]\n" + dotted_keys(n) + " = [[1]]\n";
  };
  // Each lambda has its own type, so `std::function` is what lets the three share one array.
  const std::pair<const char*, std::function<std::string(std::size_t)>> shapes[] = {
      {"chained arrays of tables", chained_arrays},
      {"a table below arrays of tables", table_below_arrays},
      {"dotted keys below an array of tables", keys_below_an_array},
  };
  for (const auto& [name, shape] : shapes) {
    SCOPED_TRACE(name);
    int loaded = 0;
    int refused = 0;
    // The range must hold the crossing point of every shape: 62, 120 and 121 are the last sizes
    // that load. A higher limit would need a wider range.
    for (std::size_t n = 50; n < 140; ++n) {
      auto config = read_config_toml(shape(n));
      if (!config.ok()) {
        // A refusal counts only when depth is the reason; a shape that was malformed TOML would
        // fail here rather than pass as refused.
        EXPECT_THAT(config.error(), testing::StartsWith("recursion limit exceeded")) << n;
        ++refused;
        continue;
      }
      ++loaded;
      // The depth that matters is that of the JSON written out, not of the TOML, so the
      // configuration goes through the real writer and the strict parser.
      const auto back = base::parse_strict_json_value(to_json(*config).dump());
      EXPECT_TRUE(back.ok()) << n << ": " << back.error();
    }
    // Without these two counts the test could pass with nothing checked, for example if no size
    // loaded and the round trip never ran.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
  }
  // The chain of the configuration that load once accepted and save then
  // refused: 62 headers build 127 levels, 63 build 129.
  EXPECT_TRUE(read_config_toml(chained_arrays(62)).ok());
  auto too_deep = read_config_toml(chained_arrays(63));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(),
            "recursion limit exceeded at line 125 column " + std::to_string(18 + 2 * 62));
}

TEST(TomlReaderTest, NestingPastTheLimitIsAParseError) {
  // The channel's key is `weixin`: read into generic JSON, not skipped.
  for (const std::size_t keys : {1'000u, 35'000u, 500'000u}) {
    // The size makes no difference to the message: the 125th key after `weixin` reaches level 128,
    // and all three texts fail there. The larger sizes show that the reader refuses such a text
    // before anything recurses through it.
    auto config = read_config_toml("[channels]\nweixin." + dotted_keys(keys) + " = 1\n");
    ASSERT_FALSE(config.ok()) << keys;
    EXPECT_EQ(config.error(), "recursion limit exceeded at line 2 column 256") << keys;
  }
  // An ignored key and an inline value nested the same way fail too.
  EXPECT_FALSE(read_config_toml("odd." + dotted_keys(500'000) + " = 1\n").ok());
  // These brackets are never closed, so the text is also a syntax error; it is enough here that
  // the read fails and returns.
  EXPECT_FALSE(read_config_toml("[channels]\nfiveg = " + std::string(500'000, '[')).ok());

  // The deepest channel value that passes (127 levels with the root,
  // `channels` and `weixin`) arrives whole.
  nlohmann::json expected = 1;
  // Builds the tree from the inside out, wrapping the number in one more object each round. The
  // move hands the inner tree over; a copy would duplicate all of it in every round.
  for (int i = 0; i < 125; ++i) expected = nlohmann::json{{"a", std::move(expected)}};
  AppConfig config = read_ok("[channels]\nweixin." + dotted_keys(125) + " = 1\n");
  ASSERT_TRUE(config.channels.has_value());
  EXPECT_EQ(config.channels->weixin, expected);
  // With one more key there are 125 tables below the three outer levels, which makes 128.
  EXPECT_FALSE(read_config_toml("[channels]\nweixin." + dotted_keys(126) + " = 1\n").ok());
}

std::string utf8(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// Code points where toml++'s table of non-ASCII white space used to end in
// an unreachable point (a stop in the sanitizer build): its three ranges,
// their ends and a sample between them.
std::vector<char32_t> white_space_table_sample() {
  std::vector<char32_t> sample;
  // The first pair names its type so that the list's element type can be deduced; the other two
  // are then converted to it. A step of 37 keeps the sample small: the first range gives 0xA1,
  // 0xC6 and so on up to 0x488. The loop stops before `last`, which is then added once by hand.
  for (const auto& [first, last] :
       {std::pair<char32_t, char32_t>{0xA1, 0x499}, {0x2C6E, 0x3067}, {0xFB06, 0xFEFE}}) {
    for (char32_t c = first; c < last; c += 37) sample.push_back(c);
    sample.push_back(last);
  }
  // The step passes over these: 0xA0 lies just below the first range, and the other three lie
  // inside a range but between two samples.
  for (const char32_t c : {0xA0, 0xE9, 0x3000, 0x3042}) sample.push_back(c);
  return sample;
}

TEST(TomlReaderTest, NonAsciiOutsideStringsAndCommentsIsAParseError) {
  // The character stands after a finished value, alone as the start of a key, and inside a header,
  // three places where the parser expects different things.
  const char* cases[] = {"language = \"x\" \u00e9\n", "\u00a1", "[\u3042]"};
  for (const char* text : cases) {
    auto config = read_config_toml(text);
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_THAT(config.error(), HasSubstr(" at line 1 column ")) << text;
  }
  for (const char32_t c : white_space_table_sample()) {
    const std::string cp = utf8(c);
    for (const std::string& text :
         {cp, "language = \"x\" " + cp + "\n", "[" + cp + "]\n", "a" + cp + " = 1\n"}) {
      auto config = read_config_toml(text);
      // The cast makes the stream print a number, as C++20 deletes the output of `char32_t` to a
      // narrow stream; `std::hex` then shows it in the form used in the table.
      ASSERT_FALSE(config.ok()) << std::hex << static_cast<std::uint32_t>(c) << ": " << text;
      EXPECT_THAT(config.error(), HasSubstr(" at line 1 column ")) << text;
    }
  }
}

TEST(TomlReaderTest, NonAsciiInsideStringsAndCommentsIsText) {
  for (const char32_t c : white_space_table_sample()) {
    // The two that toml++ lists as white space are trimmed like one below.
    if (c == 0xA0 || c == 0x3000) continue;
    // One text puts the code point in a comment on its own line, in a basic string, in a comment
    // after a value and in a multi-line string.
    const std::string cp = utf8(c);
    // After a line-ending backslash, a multi-line string skips white space
    // only: these code points are kept.
    AppConfig config = read_ok("# " + cp + "\nlanguage = \"" + cp + "\" # " + cp +
                               "\nsystem_prompt = \"\"\"x \\\n   " + cp + "y\"\"\"\n");
    EXPECT_EQ(config.language, cp) << std::hex << static_cast<std::uint32_t>(c);
    // The backslash removes the line feed and the three blanks after it but stops at the code
    // point. The blank before the backslash belongs to the string and stays.
    EXPECT_EQ(config.system_prompt, "x " + cp + "y") << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace toml_reader_test
}  // namespace tessaron::config
