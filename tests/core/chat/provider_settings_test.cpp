#include "core/chat/provider_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/system_prompt.h"
#include "support/temp_dir.h"

namespace tessaron::core::chat {
namespace chat_provider_settings_test {

using nlohmann::json;

constexpr const char* kConfig = R"(
[defaults]
provider = "main"
model = "m2"

[[providers]]
id = "main"
type = "openai-compatible"
api_key = "k1"
base_url = "http://h/v1"
models = [{ name = "m1", enabled = false }, { name = "m2" }]

[[providers]]
id = "off"
type = "google"
api_key = "k2"
base_url = ""
models = [{ name = "g1", enabled = false }]
)";

struct Row {
  const char* name;
  json params;  // "config_path" filled in for configured rows
  std::optional<std::string> error;
  std::string model{};
  ai::ProviderType type = ai::ProviderType::kAnthropic;
  std::optional<std::string> base_url{};
  std::string api_key{};
};

void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = resolve_provider_config(row.params);
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->model, row.model);
    EXPECT_EQ(got->config.model, row.model);
    EXPECT_EQ(got->config.provider_type, row.type);
    EXPECT_EQ(got->config.base_url, row.base_url);
    EXPECT_EQ(got->config.api_key, row.api_key);
    EXPECT_FALSE(got->config.extra_headers);
  }
}

class ProviderSettings : public ::testing::Test {
 protected:
  tessaron::test::TempDir dir_{"provider-settings"};
  std::string config_path(const char* text, const char* file = "config.toml") {
    tessaron::test::write_file(dir_ / file, text);
    return (dir_ / file).string();
  }
};

TEST_F(ProviderSettings, InlineRows) {
  const std::vector<Row> rows = {
      {"empty key is inline",
       {{"api_key", ""}, {"provider_type", "ostgrove"}, {"model", "x"}},
       std::nullopt,
       "x",
       ai::ProviderType::kOstgrove,
       std::nullopt,
       ""},
      {"type checked first", {{"api_key", "k"}}, "inline mode requires params.provider_type"},
      {"model needed",
       {{"api_key", "k"}, {"provider_type", "Nope"}},
       "inline mode requires params.model"},
      {"type is case-sensitive",
       {{"api_key", "k"}, {"provider_type", "Anthropic"}, {"model", "m"}},
       "unknown provider_type: Anthropic"},
      {"non-string type counts absent",
       {{"api_key", "k"}, {"provider_type", 1}, {"model", "m"}},
       "inline mode requires params.provider_type"},
      {"empty base url stays",
       {{"api_key", "k"}, {"provider_type", "openrouter"}, {"model", "m"}, {"base_url", ""}},
       std::nullopt,
       "m",
       ai::ProviderType::kOpenRouter,
       "",
       "k"},
      {"base url of another type is absent",
       {{"api_key", "k"}, {"provider_type", "google"}, {"model", "m"}, {"base_url", 3}},
       std::nullopt,
       "m",
       ai::ProviderType::kGoogle,
       std::nullopt,
       "k"},
  };
  check_rows(rows);
}

TEST_F(ProviderSettings, ConfiguredRows) {
  const std::string path = config_path(kConfig);
  const std::string no_default = config_path(R"(
[defaults]
provider = "main"
model = "missing"

[[providers]]
id = "main"
type = "anthropic"
models = [{ name = "a" }]
)",
                                             "nodefault.toml");
  const std::string empty = config_path("", "empty.toml");
  const std::vector<Row> rows = {
      {"default pair",
       {{"config_path", path}},
       std::nullopt,
       "m2",
       ai::ProviderType::kOpenAICompatible,
       "http://h/v1",
       "k1"},
      {"default pair, model replaced",
       {{"config_path", path}, {"model", "zz"}},
       std::nullopt,
       "zz",
       ai::ProviderType::kOpenAICompatible,
       "http://h/v1",
       "k1"},
      {"api_key number is configured",
       {{"config_path", path}, {"api_key", 5}},
       std::nullopt,
       "m2",
       ai::ProviderType::kOpenAICompatible,
       "http://h/v1",
       "k1"},
      {"provider without enabled model",
       {{"config_path", path}, {"provider_id", "off"}},
       "no model specified and provider off has no enabled models"},
      {"provider with model given",
       {{"config_path", path}, {"provider_id", "off"}, {"model", "g"}},
       std::nullopt,
       "g",
       ai::ProviderType::kGoogle,
       std::nullopt,
       "k2"},
      {"provider first enabled",
       {{"config_path", path}, {"provider_id", "main"}},
       std::nullopt,
       "m2",
       ai::ProviderType::kOpenAICompatible,
       "http://h/v1",
       "k1"},
      {"unknown provider",
       {{"config_path", path}, {"provider_id", "Main"}},
       "provider not found in config: Main"},
      {"default model not listed",
       {{"config_path", no_default}, {"model", "a"}},
       "no provider specified and no default provider configured"},
      {"no providers",
       {{"config_path", empty}},
       "no provider specified and no default provider configured"},
  };
  check_rows(rows);
}

TEST_F(ProviderSettings, ConfigFailuresAndMissingFile) {
  const std::string bad = config_path("this is [not toml", "bad.toml");
  auto got = resolve_provider_config(json{{"config_path", bad}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("failed to load config: Parse error: ")) << got.error();

  const std::string missing = (dir_ / "new/config.toml").string();
  got = resolve_provider_config(json{{"config_path", missing}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no provider specified and no default provider configured");
  EXPECT_FALSE(tessaron::test::read_file(missing).empty());  // written from the template
}

TEST_F(ProviderSettings, SystemPromptRows) {
  const std::string builtin(config::default_system_prompt());
  const std::string extra = config_path("system_prompt_extra = \"Be brief.\"\n", "extra.toml");
  const std::string blank =
      config_path("system_prompt_extra = \"\"\nsystem_prompt = \"own\"\n", "blank.toml");
  const std::string bad = config_path("[[[", "bad.toml");
  struct PromptRow {
    json params;
    std::string expected;
  };
  const std::vector<PromptRow> rows = {
      {{{"system_prompt", "mine"}, {"config_path", bad}}, "mine"},
      {{{"system_prompt", ""}, {"config_path", extra}}, builtin + "\n\nBe brief."},
      {{{"config_path", blank}}, builtin},
      {{{"config_path", bad}}, builtin},
  };
  for (const PromptRow& row : rows) EXPECT_EQ(resolve_system_prompt(row.params), row.expected);
}

}  // namespace chat_provider_settings_test
}  // namespace tessaron::core::chat
