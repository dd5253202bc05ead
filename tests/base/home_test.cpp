/*
 * Checks how a home directory is chosen and how paths under `.tessaron` are built from it. Two
 * fallback orders are kept apart: HOME, then the account database, then /tmp; and HOME, then
 * USERPROFILE, then no directory. The pure choice is tested on plain values, while lookups that
 * read the process environment run inside ScopedEnv objects, so that one row's variables do not
 * reach the next.
 */
#include "base/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace tessaron::base {
namespace home_test {

using test::ScopedEnv;

TEST(HomeTest, ChoiceOfHomeThenAccountDatabase) {
  struct Case {
    const char* home_env;
    std::optional<std::string> account_home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/home/u", "/home/account", "/home/u"}, {"", "/home/account", "/home/account"},
      {"", std::nullopt, std::nullopt},        {"", "", std::nullopt},
      {"relative", std::nullopt, "relative"},
  };
  // An empty string counts as absent on both sides, so two empty strings give nullopt, while a
  // relative HOME comes back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_home_directory(c.home_env, c.account_home), c.want) << c.home_env;
  }
}

TEST(HomeTest, HomeDirectoryFallsBackToTheAccountDatabase) {
  {
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(home_directory(), std::filesystem::path("/h"));
    EXPECT_EQ(tessaron_dir_or_tmp("sessions"), std::filesystem::path("/h/.tessaron/sessions"));
  }
  // Read from the running machine, so the expected root holds whether or not the account has a
  // home.
  const std::optional<std::string> account = account_database_home();
  const std::filesystem::path fallback_root = account && !account->empty() ? *account : "/tmp";
  // Without the cast, nullptr and the string literal would not deduce one element type.
  for (const char* home_value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", home_value);
    ScopedEnv profile("USERPROFILE", "/u");  // never consulted by this rule
    EXPECT_EQ(home_directory().value_or("/tmp"), fallback_root);
    EXPECT_EQ(tessaron_dir_or_tmp("tessaron.lock"), fallback_root / ".tessaron/tessaron.lock");
  }
}

TEST(HomeTest, UserDirPrefersHomeThenUserProfile) {
  struct Case {
    const char* name;
    const char* home;         // nullptr: unset
    const char* userprofile;  // nullptr: unset
    std::optional<std::string> expected;
  } cases[] = {
      {"home", "/h", "/u", "/h/.tessaron/checkpoints"},
      {"userprofile_only", nullptr, "/u", "/u/.tessaron/checkpoints"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"empty_home_counts_as_unset", "", "/u", "/u/.tessaron/checkpoints"},
      {"both_empty", "", "", std::nullopt},
      {"empty_userprofile_counts_as_unset", nullptr, "", std::nullopt},
      {"trailing_slash", "/h/", nullptr, "/h/.tessaron/checkpoints"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    const auto dir = tessaron_user_dir("checkpoints");
    ASSERT_EQ(dir.has_value(), c.expected.has_value()) << c.name;
    if (dir) {
      EXPECT_EQ(dir->string(), *c.expected) << c.name;
    }
  }
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(tessaron_user_dir("pypi-index-health.json")->string(),
            "/h/.tessaron/pypi-index-health.json");
}

}  // namespace home_test
}  // namespace tessaron::base
