/*
 * Two tables of literal paths pin how PathKey compares them, component by component and without
 * creating anything on disk. Repeated slashes, a trailing slash and an inner "." make no
 * difference, while letter case does, and ".." is not folded away.
 */
#include "base/path_key.h"

#include <gtest/gtest.h>

namespace tessaron::base {
namespace path_key_test {

TEST(PathKeyTest, ComponentWiseEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/w", "/w/", true},      {"/w", "//w", true},      {"/w", "/w/./", true},
      {"/w", "/./w", true},     {"a/./b/.", "a/b", true}, {"./w", "./w/", true},
      {"./w", "w", false},      {"/w", "w", false},       {"/w", "/W", false},
      {"/w/x/..", "/w", false}, {"/w", "/w/x", false},    {".", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathKey(c.a) == PathKey(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

// A ".." beyond the ancestor's components rules a path out, so /w/x/.. is not within /w, yet one
// that both share, as in /a/../w, matches. The name ..x is an ordinary component.
TEST(PathKeyTest, WithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* ancestor;
    bool within;
  } cases[] = {
      {"/w", "/w", true},
      {"/w/x/y", "/w", true},
      {"/w//x/./", "/w/", true},
      {"/w/x", "/", true},
      {"/wx", "/w", false},
      {"/w", "/w/x", false},
      {"w/x", "/w", false},
      {"/w/x", "w", false},
      {"a/b", "a", true},
      {"/w/../etc", "/w", false},
      {"/w/x/..", "/w", false},
      {"/w/..x", "/w", true},
      {"/a/../w/x", "/a/../w", true},
      {"/W/x", "/w", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathKey(c.path).is_within(PathKey(c.ancestor)), c.within)
        << c.path << " within " << c.ancestor;
  }
}

}  // namespace path_key_test
}  // namespace tessaron::base
