/*
 * Checks that each configured provider type in the table turns into the client type with the same
 * name, and that this name parses back to that client type.
 */
#include "core/provider_type.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tessaron::core {
namespace provider_type_test {

TEST(ProviderTypeMapping, EveryConfiguredTypeMapsToTheClientOfTheSameName) {
  struct Case {
    config::ProviderType configured;
    ai::ProviderType client;
    // The number behind the client's enumerator, fixed here so that reordering the enum is
    // noticed. The value 3 belongs to none of these four types.
    int code;
  } cases[] = {
      {config::ProviderType::kAnthropic, ai::ProviderType::kAnthropic, 0},
      {config::ProviderType::kOpenai, ai::ProviderType::kOpenAI, 1},
      {config::ProviderType::kGoogle, ai::ProviderType::kGoogle, 2},
      {config::ProviderType::kOpenaiCompatible, ai::ProviderType::kOpenAICompatible, 4},
  };
  for (const Case& c : cases) {
    const std::string_view name = config::provider_type_name(c.configured);
    SCOPED_TRACE(name);
    EXPECT_EQ(to_ai_provider_type(c.configured), c.client);
    EXPECT_EQ(static_cast<int>(to_ai_provider_type(c.configured)), c.code);
    // Both sides call the type by the same name.
    EXPECT_EQ(ai::provider_type_name(c.client), name);
    EXPECT_EQ(ai::parse_provider_type(name), c.client);
  }
}

}  // namespace provider_type_test
}  // namespace tessaron::core
