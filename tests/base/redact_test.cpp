#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::base {
namespace redact_test {

TEST(Redact, EveryOccurrenceOfTheSecret) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string expected;
  };
  const Case cases[] = {
      {"echoed header", "denied: Authorization: Bearer tok-123", "tok-123",
       "denied: Authorization: Bearer [redacted]"},
      {"twice and adjacent", "tok-123tok-123 x", "tok-123", "[redacted][redacted] x"},
      {"overlapping candidates left to right", "aaaa", "aaa", "[redacted]a"},
      {"absent", "nothing here", "tok-123", "nothing here"},
      {"empty secret changes nothing", "text", "", "text"},
      {"only a part of it stays", "tok-12 and tok-1234", "tok-123", "tok-12 and [redacted]4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secret(c.text, c.secret), c.expected) << c.name;
  }
}

// The excerpt is the redacted text's first characters, so a secret that
// straddles the cut never shows its first part.
TEST(Redact, PrefixNeverEndsInAPartOfTheSecret) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string expected;
  };
  const std::string secret = "SECRETTOKEN";
  const Case cases[] = {
      {"secret across the cut", "abcSECRETTOKENxyz", 5, "abc[r"},
      {"secret whole inside", "abcSECRETTOKENxyz", 14, "abc[redacted]x"},
      {"cut before the secret", "abcSECRETTOKEN", 3, "abc"},
      {"characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"ill-formed byte counts once",
       "\xFF"
       "ab",
       2,
       "\xFF"
       "a"},
      {"shorter text", "ab", 200, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redacted_prefix(c.text, secret, c.max_chars), c.expected) << c.name;
  }
  // Equal to cutting the whole redaction, on a text made mostly of secrets.
  std::string many;
  for (int i = 0; i < 40; ++i) many += secret + "-";
  const std::string whole = redact_secret(many, secret);
  EXPECT_EQ(redacted_prefix(many, secret, 200), whole.substr(0, 200));
}

}  // namespace redact_test
}  // namespace tessaron::base
