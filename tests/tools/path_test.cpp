#include "tools/util/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessaron::tools::util {
namespace {

TEST(ToolPathTest, ResolvePathAnchorsOnlyRelativePaths) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* expected;
  } cases[] = {
      {"/etc/hosts", "/work", "/etc/hosts"},
      {"a/../b", "/work", "/work/a/../b"},
      {"./x", "/work", "/work/./x"},
      {"~/notes.txt", "/work", "/work/~/notes.txt"},
      {"src/main.cpp", "/work/", "/work/src/main.cpp"},
      {"/", "/work", "/"},
      {"file", "relative/dir", "relative/dir/file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(c.path, c.cwd).string(), c.expected) << c.path << " in " << c.cwd;
  }
}

// Sets or unsets one environment variable for the scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ToolPathTest, UserDirPrefersHomeThenUserProfile) {
  struct Case {
    const char* name;
    const char* home;         // nullptr: unset
    const char* userprofile;  // nullptr: unset
    std::optional<std::string> expected;
  } cases[] = {
      {"home", "/h", "/u", "/h/.tessaron/checkpoints"},
      {"userprofile_only", nullptr, "/u", "/u/.tessaron/checkpoints"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"empty_home_counts_as_set", "", "/u", ".tessaron/checkpoints"},
      {"empty_userprofile_counts_as_set", nullptr, "", ".tessaron/checkpoints"},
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

}  // namespace
}  // namespace tessaron::tools::util
