// Names on disk: SipHash-1-3, the workspace directory hash, copy names and
// PathKey.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/backup/path_key.h"
#include "tools/backup/siphash.h"
#include "tools/backup/workspace_hash.h"

namespace tessaron::tools::backup {
namespace backup_hash_test {

std::string hex16(std::uint64_t v) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(v));
  return buffer;
}

TEST(SipHashTest, MatchesIndependentAnchor) {
  EXPECT_EQ(hex16(siphash13("abc")), "c03bc3a0042630f2");
}

TEST(SipHashTest, StreamingEqualsOneShotAcrossBlockBoundaries) {
  std::string data;
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<char>(0xf0 + i));
  for (std::size_t len = 0; len <= data.size(); ++len) {
    const std::string_view whole(data.data(), len);
    for (std::size_t cut = 0; cut <= len; ++cut) {
      SipHasher13 hasher;
      hasher.write(whole.substr(0, cut));
      hasher.write(whole.substr(cut));
      ASSERT_EQ(hasher.finish(), siphash13(whole)) << "len " << len << " cut " << cut;
    }
  }
  // Different inputs of one length differ (the length byte alone is not all).
  EXPECT_NE(siphash13("abd"), siphash13("abc"));
  EXPECT_NE(siphash13(std::string_view("\0", 1)), siphash13(""));
}

TEST(WorkspaceHashTest, Anchors) {
  struct Case {
    const char* path;
    const char* hash;
  } cases[] = {
      {"/w", "5ce13067ede91b2b"},    {"/w/", "5ce13067ede91b2b"},   {"//w", "5ce13067ede91b2b"},
      {"/w/./", "5ce13067ede91b2b"}, {"./a/b", "688796aecf15b483"}, {"a/./b/.", "e5f5d81d1bcc96f1"},
      {"/w15", "00e30d17c572484f"},  // zero-padded to 16 digits
  };
  for (const Case& c : cases) EXPECT_EQ(workspace_hash(c.path), c.hash) << c.path;
}

TEST(WorkspaceHashTest, ComponentBoundariesCount) {
  // Same bytes, different components.
  EXPECT_NE(workspace_hash("/ab/c"), workspace_hash("/a/bc"));
  // A "." at the start is a component; "a/." is "a".
  EXPECT_NE(workspace_hash("./a/b"), workspace_hash("a/b"));
  EXPECT_EQ(workspace_hash("a/."), workspace_hash("a"));
  // ".hidden" after a separator is a real component.
  EXPECT_NE(workspace_hash("/w/.hidden"), workspace_hash("/w/hidden"));
}

TEST(PathKeyTest, CopyNameAnchors) {
  EXPECT_EQ(PathKey("/work/a.txt").copy_name(), "9753bf624a49883d.bak");
  EXPECT_EQ(PathKey("/work/f690.txt").copy_name(), "1062337fbf59ab.bak");  // no leading zeros
  EXPECT_EQ(path_hash("/work/f690.txt"), "1062337fbf59ab");
}

// Names that the file system tells apart are two keys and two copies: case
// variants, and names that are not valid UTF-8 and differ only in the
// invalid bytes (which one lossy text would merge).
TEST(PathKeyTest, KeysAreTheExactBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/Tmp/X.txt", "/tmp/x.txt", false},
      {"/w/README.md", "/w/readme.md", false},
      {"/w/\xC3\x84.md", "/w/\xC3\xA4.md", false},          // Ä / ä
      {"/w/bad\xFF.txt", "/w/bad\xFE.txt", false},          // both decode to U+FFFD
      {"/w/bad\xFF.txt", "/w/bad\xEF\xBF\xBD.txt", false},  // invalid byte / U+FFFD itself
      {"/w/a.md", "/w/a.md ", false},
      {"/w/a.md", "/w/a.md", true},
      {"/w/bad\xFF.txt", "/w/bad\xFF.txt", true},
  };
  for (const Case& c : cases) {
    const PathKey a{std::filesystem::path(c.a)};
    const PathKey b{std::filesystem::path(c.b)};
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(a.copy_name() == b.copy_name(), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(PathKey("/A/\xFF").key_text(), "/A/\xFF");
}

}  // namespace backup_hash_test
}  // namespace tessaron::tools::backup
