/*
 * Checks that redact_secret replaces a secret however its bytes are escaped, and that
 * redacted_prefix cuts only after that replacement. The first test compares whole texts; the
 * second compares prefixes, first with fixed expectations and then with the start of the full
 * redaction.
 */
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
  // Matching goes left to right and resumes after each match: in aaaa the secret aaa takes the
  // first three, leaving one a. Each byte may be plain or escaped independently of its neighbours,
  // so partly encoded forms match too. A secret that itself holds a%41b matches both literally and
  // as a%2541b, where %25 stands for the percent sign.
  const Case cases[] = {
      {"echoed header", "denied: Authorization: Bearer tok-123", "tok-123",
       "denied: Authorization: Bearer [redacted]"},
      {"twice and adjacent", "tok-123tok-123 x", "tok-123", "[redacted][redacted] x"},
      {"overlapping candidates left to right", "aaaa", "aaa", "[redacted]a"},
      {"absent", "nothing here", "tok-123", "nothing here"},
      {"empty secret changes nothing", "text", "", "text"},
      {"only a part of it stays", "tok-12 and tok-1234", "tok-123", "tok-12 and [redacted]4"},
      // The forms a body carries it in.
      {"JSON-escaped slash", R"({"error":"bad token tok3n\/With+Slash=="})",
       "tok3n/With+Slash==", R"({"error":"bad token [redacted]"})"},
      {"JSON unicode escapes, either case", R"(tok\u0033n\u002fWith\u002BSlash==)",
       "tok3n/With+Slash==", "[redacted]"},
      {"JSON short escapes", R"(a\"b\\c\nd)", "a\"b\\c\nd", "[redacted]"},
      {"JSON surrogate pair", R"(x\ud83d\uDE00y!)", "x\xF0\x9F\x98\x80y", "[redacted]!"},
      {"a lone surrogate escape is no character", R"(x\ud83dy)", "x\xED\xA0\xBDy", R"(x\ud83dy)"},
      {"percent-encoded, upper case", "?t=tok3n%2FWith%2BSlash%3D%3D&x=1",
       "tok3n/With+Slash==", "?t=[redacted]&x=1"},
      {"percent-encoded, lower case", "?t=tok3n%2fWith%2bSlash%3d%3d",
       "tok3n/With+Slash==", "?t=[redacted]"},
      {"percent-encoded in part", "tok3n%2FWith+Slash==", "tok3n/With+Slash==", "[redacted]"},
      {"every byte percent-encoded", "%41%42%43", "ABC", "[redacted]"},
      {"a percent-encoded URL inside JSON", R"("u":"h:\/\/x\/?t=tok3n%2FWith\u002BSlash")",
       "tok3n/With+Slash", R"("u":"h:\/\/x\/?t=[redacted]")"},
      {"a secret holding a percent sign, as given and encoded", "a%41b a%2541b", "a%41b",
       "[redacted] [redacted]"},
      {"a broken escape is plain text", "tok%2", "tok%2", "[redacted]"},
      {"a plus is no blank", "a+b", "a b", "a+b"},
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
  // The limit counts characters of the redacted text. abcSECRETTOKENxyz becomes abc[redacted]xyz,
  // so 5 gives abc[r and 14 gives 3 + 10 + 1 characters, ending in x. The literal with FF is split
  // because its hex escape would otherwise swallow the a and b as digits.
  const Case cases[] = {
      {"secret across the cut", "abcSECRETTOKENxyz", 5, "abc[r"},
      {"secret whole inside", "abcSECRETTOKENxyz", 14, "abc[redacted]x"},
      {"encoded secret across the cut", "abc%53%45CRET\\u0054OKENxyz", 5, "abc[r"},
      {"encoded secret whole inside", "abc%53%45CRET\\u0054OKENxyz", 14, "abc[redacted]x"},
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
  // Equal to cutting the whole redaction, on a text made mostly of secrets,
  // given as they are or with every byte in its longest form.
  std::string many;
  std::string escaped;
  for (char c : secret)
    escaped += std::string("\\u00") + "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15];
  for (const std::string& form : {secret, escaped}) {
    many.clear();
    // Every copy redacts to 11 characters, so 200 falls two characters into the 19th replacement.
    // In the escaped form, reaching that point takes far more than 200 bytes of input.
    for (int i = 0; i < 40; ++i) many += form + "-";
    const std::string whole = redact_secret(many, secret);
    EXPECT_EQ(whole.find(secret), std::string::npos);
    // Cutting by bytes here equals cutting by characters, since the redacted text is ASCII.
    EXPECT_EQ(redacted_prefix(many, secret, 200), whole.substr(0, 200));
  }
}

}  // namespace redact_test
}  // namespace tessaron::base
