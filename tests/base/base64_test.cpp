/*
 * Exercises the base64 encoder and decoder in both directions: published vectors, a round trip
 * through every byte value and a multi-megabyte input, then the exact error text for malformed
 * input. Both functions return a result that holds a value or an error, so the decode cases test
 * it with an ASSERT before dereferencing it.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::base {
namespace base64_test {

TEST(Base64Test, PublishedVectorsBothWays) {
  // RFC 4648, section 10.
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(*base64_encode(c.bytes), c.text);
    const auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, EveryByteAndLargeInputsRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Twelve characters cover the first nine bytes, 0x00 to 0x08.
  EXPECT_EQ(base64_encode(all)->substr(0, 12), "AAECAwQFBgcI");
  // The bits 11111011 11111111 split into 62, 63 and, zero-filled, 60, which reaches both symbols
  // outside the letters and digits.
  EXPECT_EQ(*base64_encode("\xfb\xff"), "+/8=");

  // Past the size that is handed to OpenSSL in one piece; 7,000,000 bytes
  // leave one byte for the last group, so two "=".
  std::string big;
  // Since 7 is odd, each run of 256 steps visits every byte value once; adding i / 256 shifts each
  // run by one, so neighbouring runs differ.
  for (std::size_t i = 0; big.size() < 7'000'000; ++i) big += all[(i * 7 + i / 256) % 256];
  const std::string text = *base64_encode(big);
  EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(text.substr(text.size() - 2), "==");
  const auto back = base64_decode(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == big);
}

TEST(Base64Test, StrictDecoding) {
  // A bad byte or misplaced padding is expected ahead of the length error: "QQ==\n" has five
  // characters, yet the newline is what gets reported.
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    const char* bytes = "";
  } cases[] = {
      // clang-format off
      {"QQ==", nullptr, "A"},
      {"QUJD", nullptr, "ABC"},
      {"QR==", nullptr, "A"},  // unused bits set: accepted
      {"QUI=", nullptr, "AB"},
      {"QQ", "invalid length 2: not a multiple of 4"},
      {"QQ=", "invalid length 3: not a multiple of 4"},
      {"QQ===", "invalid padding at offset 2"},
      {"Q===", "invalid padding at offset 1"},
      {"=QQ=", "invalid padding at offset 0"},
      {"QQ==QQ==", "invalid padding at offset 2"},
      {"Q Q==", "invalid byte 0x20 at offset 1"},
      {"QQ==\n", "invalid byte 0x0a at offset 4"},
      {"QUJD\r\n", "invalid byte 0x0d at offset 4"},
      {"QQ-_", "invalid byte 0x2d at offset 2"},
      {"data:image/png;base64,QQ==", "invalid byte 0x3a at offset 4"},
      {"QQ\xc3\xa9", "invalid byte 0xc3 at offset 2"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_decode(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, c.bytes);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
  // The explicit length keeps the NUL inside the string; without it the text would end after "QQ".
  const auto with_nul = base64_decode(std::string("QQ\0=", 4));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), "invalid byte 0x00 at offset 2");
}

}  // namespace base64_test
}  // namespace tessaron::base
