/*
 * Checks that resolve_path leaves an absolute path alone and joins a relative one to the working
 * directory as plain text: dot segments and a tilde stay as written, and a relative working
 * directory gives a relative result.
 */
#include "tools/util/path.h"

#include <gtest/gtest.h>

namespace tessaron::tools::util {
namespace path_test {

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

}  // namespace path_test
}  // namespace tessaron::tools::util
