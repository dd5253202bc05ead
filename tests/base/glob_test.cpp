/*
 * Checks glob patterns in two steps: parse either yields a pattern, whose matches is then tried on
 * a path, or an error with a position and a reason. A match has to cover the whole path, and both
 * tables count in characters, not bytes.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace tessaron::base {
namespace glob_test {

TEST(GlobPatternTest, Matches) {
  // In a*b*c the second star has to run over a later b: for aXbYbZc it takes YbZ. Without the
  // final c nothing can match. A ] placed first in a class, or right after !, is a member and does
  // not close it.
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  } cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "dir/a.ts", false},  // * stays within a component
      {"*", ".env", true},          // dot names are matched
      {"**/*.ts", "a.ts", true},    // ** may be no component
      {"**/*.ts", "a/b/c.ts", true},
      {"src/**/*.tsx", "src/x.tsx", true},
      {"src/**/*.tsx", "lib/src/x.tsx", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"?.md", "\u00e9.md", true},  // ? is one character, not one byte
      {"?.md", "ab.md", false},
      {"[ab]*", "beta", true},
      {"[!a]*", "alpha", false},
      {"[!a]*", "beta", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"*.TS", "a.ts", false},  // case-sensitive
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"/usr/*/x", "/usr/lib/x", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    auto p = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.path), c.expected);
  }
}

TEST(GlobPatternTest, SyntaxErrors) {
  struct Case {
    const char* pattern;
    std::size_t position;
    std::string_view reason;
  } cases[] = {
      {"a**", 1, kGlobRecursiveReason},
      {"**a", 0, kGlobRecursiveReason},
      {"x/b**/c", 3, kGlobRecursiveReason},
      {"***", 0, kGlobWildcardsReason},
      {"\u00e9/****", 2, kGlobWildcardsReason},  // characters, not bytes
      {"[a", 0, kGlobRangeReason},
      {"x[]", 1, kGlobRangeReason},
      {"a[b/c]", 1, kGlobRangeReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = GlobPattern::parse(c.pattern);
    // Stops here if the pattern parsed, since there would be no error to read below.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().position, c.position);
    EXPECT_EQ(p.error().reason, c.reason);
  }
}

}  // namespace glob_test
}  // namespace tessaron::base
