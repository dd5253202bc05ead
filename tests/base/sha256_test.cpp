/*
 * Compares sha256_hex with known digests, then formats the raw bytes from sha256 and expects the
 * same text, so both entry points must agree.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::base {
namespace sha256_test {

TEST(Sha256Test, PublishedVectors) {
  // The 56-byte input needs a second block: the padding byte and 8-byte length no longer fit into
  // 64.
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // FIPS 180-2, appendix B.
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Every byte value, NUL included (Python hashlib).
      {"bytes 0-255",
       [] {
         std::string all;
         // Appending byte by byte keeps the NUL, at which a plain string literal would be cut off.
         for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
         return all;
       }(),
       "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*sha256_hex(c.input), c.hex);
    const Sha256Digest digest = *sha256(c.input);
    std::string hex;
    for (auto byte : digest) {
      char pair[3];
      // Two digits with a leading zero, so 0x0a gives 0a; the third char holds the terminator.
      std::snprintf(pair, sizeof pair, "%02x", byte);
      hex += pair;
    }
    EXPECT_EQ(hex, c.hex);
  }
}

}  // namespace sha256_test
}  // namespace tessaron::base
