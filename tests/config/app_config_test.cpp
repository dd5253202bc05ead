/*
 * Checks the configuration value and the questions asked of it: which providers it holds, which
 * model is used by default and what the system prompt says. Providers live in a plain vector in
 * the order they were added; the lookups and default_model return pointers into it, so such a
 * pointer is good only until the vector changes. The built-in prompt is pinned by size, form and
 * hash, and build_system_prompt is then compared against it.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/system_prompt.h"

namespace tessaron::config {
namespace app_config_test {

// This is 64-bit FNV-1a: a byte is mixed in before the multiplication, and the product wraps
// modulo 2^64, as unsigned arithmetic guarantees. The result depends on the order of the bytes, so
// it also notices swapped letters, which a length check cannot.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Reading unsigned bytes keeps a value of 0x80 or more from being sign-extended, which would
  // flip the upper bits of the hash.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

ModelConfig model(std::string name, bool enabled = true) {
  ModelConfig m;
  m.name = std::move(name);
  m.enabled = enabled;
  return m;
}

// The type is fixed because no test that uses this builder looks at it.
ProviderConfig provider(std::string id, std::vector<ModelConfig> models = {}) {
  ProviderConfig p;
  p.id = std::move(id);
  p.type = ProviderType::kOpenai;
  p.models = std::move(models);
  return p;
}

TEST(ProviderTypeTest, NamesRoundTripAndMatchExactly) {
  // The list is written by hand, so a new enum value is not covered until it is added here.
  for (auto type : {ProviderType::kAnthropic, ProviderType::kOpenai, ProviderType::kGoogle,
                    ProviderType::kOpenaiCompatible}) {
    EXPECT_EQ(parse_provider_type(provider_type_name(type)), type);
  }
  EXPECT_EQ(provider_type_name(ProviderType::kOpenaiCompatible), "openai-compatible");
  // A name must match as a whole and in case, so "OpenAI" and "openai " with its trailing space
  // are both refused.
  for (std::string_view other : {"OpenAI", "openrouter", "ostgrove", "", "openai "}) {
    EXPECT_FALSE(parse_provider_type(other).has_value()) << other;
  }
}

TEST(AppConfigTest, DefaultValueIsTheDefaultConfiguration) {
  AppConfig config;
  EXPECT_TRUE(config.providers.empty());
  EXPECT_EQ(config.defaults, DefaultSettings{});
  EXPECT_TRUE(config.compaction.enabled);
  EXPECT_FALSE(config.compaction.provider || config.compaction.model ||
               config.compaction.reserve_tokens || config.compaction.keep_recent_tokens);
  // The two system prompt fields must be unset, not merely empty: an optional that holds an empty
  // text already converts to true.
  EXPECT_FALSE(config.channels || config.language || config.system_prompt ||
               config.system_prompt_extra || config.skills_root);
  EXPECT_TRUE(config.hooks.state.empty());
  EXPECT_TRUE(ModelConfig{}.enabled);
}

TEST(AppConfigTest, AddGetAndRemoveProviders) {
  AppConfig config;
  EXPECT_TRUE(config.add_provider(provider("a")));
  EXPECT_TRUE(config.add_provider(provider("b")));

  // The duplicate carries another key, so the check below would notice if it replaced the first
  // entry instead of being refused.
  ProviderConfig duplicate = provider("a");
  duplicate.api_key = "other";
  EXPECT_FALSE(config.add_provider(duplicate));
  ASSERT_EQ(config.providers.size(), 2u);
  EXPECT_EQ(config.providers[0].api_key, "");
  EXPECT_EQ(config.providers[1].id, "b");  // a new provider goes last

  // Lookups compare bytes exactly and find the first of a repeated id.
  config.providers.push_back(provider("a"));
  // This entry was put straight into the vector, because add_provider would refuse a second "a".
  // The insertion may have moved the elements, so pointers are fetched only after it.
  config.providers.back().api_key = "second";
  ASSERT_NE(config.get_provider("a"), nullptr);
  EXPECT_EQ(config.get_provider("a"), &config.providers[0]);
  EXPECT_EQ(config.get_provider("A"), nullptr);
  EXPECT_EQ(config.get_provider("a "), nullptr);

  // mut points at the stored entry, so a change through it shows in config.providers. It must not
  // be used after remove_provider, which takes elements out of the vector.
  ProviderConfig* mut = config.get_provider_mut("b");
  ASSERT_NE(mut, nullptr);
  mut->base_url = "http://x";
  EXPECT_EQ(config.providers[1].base_url, "http://x");
  EXPECT_EQ(config.get_provider_mut("zzz"), nullptr);

  EXPECT_TRUE(config.remove_provider("a"));  // both entries with id "a"
  ASSERT_EQ(config.providers.size(), 1u);
  EXPECT_EQ(config.providers[0].id, "b");
  EXPECT_FALSE(config.remove_provider("a"));
}

TEST(AppConfigTest, FirstEnabledModel) {
  EXPECT_EQ(provider("p").first_enabled_model(), nullptr);
  // The disabled model is passed over and list order decides among the rest, so on1 wins over on2.
  ProviderConfig p = provider("p", {model("off", false), model("on1"), model("on2")});
  ASSERT_NE(p.first_enabled_model(), nullptr);
  EXPECT_EQ(p.first_enabled_model()->name, "on1");
  EXPECT_EQ(provider("p", {model("x", false)}).first_enabled_model(), nullptr);
}

TEST(AppConfigTest, DefaultModel) {
  struct Case {
    const char* name;
    std::string default_provider;
    std::string default_model;
    std::vector<ProviderConfig> providers;
    const char* want_provider;  // nullptr: none
    const char* want_model;
  };
  // An empty name stands for the first provider, or for its first enabled model; a name that is
  // given must be found. So when p1 has only a disabled model there is no result, although p2 has
  // an enabled one. A model asked for by name, however, is returned even if it is disabled.
  const std::vector<Case> cases = {
      {"no providers", "", "", {}, nullptr, nullptr},
      {"empty defaults take first provider's first enabled model",
       "",
       "",
       {provider("p1", {model("m0", false), model("m1")}), provider("p2", {model("x")})},
       "p1",
       "m1"},
      {"first provider without enabled model; later ones not consulted",
       "",
       "",
       {provider("p1", {model("m0", false)}), provider("p2", {model("x")})},
       nullptr,
       nullptr},
      {"named provider",
       "p2",
       "",
       {provider("p1", {model("a")}), provider("p2", {model("b")})},
       "p2",
       "b"},
      {"named provider missing: no fallback",
       "nope",
       "",
       {provider("p1", {model("a")})},
       nullptr,
       nullptr},
      {"named model missing: no fallback to an enabled one",
       "p1",
       "nope",
       {provider("p1", {model("a")})},
       nullptr,
       nullptr},
      {"named disabled model is returned",
       "p1",
       "off",
       {provider("p1", {model("a"), model("off", false)})},
       "p1",
       "off"},
      {"named model in first provider with empty default provider",
       "",
       "b",
       {provider("p1", {model("a"), model("b")}), provider("p2", {model("b")})},
       "p1",
       "b"},
      {"repeated id: the first provider",
       "p",
       "",
       {provider("p", {model("first")}), provider("p", {model("second")})},
       "p",
       "first"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.defaults = {c.default_provider, c.default_model};
    config.providers = c.providers;
    auto got = config.default_model();
    // Rows that expect no model stop here, because the checks further down read through got.
    if (c.want_provider == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    // A failed ASSERT ends the whole test and not just this row, which keeps the lines below from
    // reading an empty optional.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->provider->id, c.want_provider) << c.name;
    EXPECT_EQ(got->model->name, c.want_model) << c.name;
    // The references point into the configuration itself.
    EXPECT_GE(got->provider, config.providers.data()) << c.name;
    EXPECT_LT(got->provider, config.providers.data() + config.providers.size()) << c.name;
  }
}

// The size and form checks help to show what kind of change was made, and the hash at the end
// catches an edit that they miss, such as one letter replaced by another. The numbers have to be
// updated together with the text.
TEST(SystemPromptTest, BuiltInTextIsExact) {
  std::string_view prompt = default_system_prompt();
  EXPECT_EQ(prompt.size(), 2202u);
  std::size_t line_feeds = 0;
  for (char c : prompt) {
    // char may be signed; without the cast a byte above 0x7F would be negative and pass the
    // comparison.
    EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80);
    // The comparison adds 1 for a line feed and 0 otherwise. As the last line has none, 38 lines
    // mean a count of 37.
    line_feeds += c == '\n';
  }
  EXPECT_EQ(line_feeds + 1, 38u);  // 38 lines, no line feed after the last
  EXPECT_NE(prompt.back(), '\n');
  EXPECT_EQ(prompt.find(" \n"), std::string_view::npos);  // empty lines hold no spaces
  EXPECT_TRUE(prompt.starts_with("You are Tessaron, an AI assistant developed by Ostgrove"));
  EXPECT_EQ(fnv1a(prompt), 0x58d872f52950b75dULL);
}

TEST(SystemPromptTest, ExtraTextIsAppendedOnlyWhenNotEmpty) {
  const std::string base(default_system_prompt());
  struct Case {
    const char* name;
    std::optional<std::string> extra;
    std::optional<std::string> system_prompt;
    std::string want;
  };
  // The extra text follows two line feeds and is checked only for being empty, so three spaces are
  // still appended. The last two rows set system_prompt as well, and it must not change the
  // result.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, base},
      {"empty", "", std::nullopt, base},
      {"text", "Be brief.", std::nullopt, base + "\n\nBe brief."},
      {"only spaces are not trimmed", "   ", std::nullopt, base + "\n\n   "},
      {"system_prompt key takes no part", std::nullopt, "ignored", base},
      {"system_prompt key with extra", "x", "ignored", base + "\n\nx"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.system_prompt_extra = c.extra;
    config.system_prompt = c.system_prompt;
    EXPECT_EQ(config.build_system_prompt(), c.want) << c.name;
  }
}

}  // namespace app_config_test
}  // namespace tessaron::config
