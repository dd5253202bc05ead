/*
 * Converts between bytes and base64 text, leaving the block conversion to libcrypto. Both
 * directions size the output up front, then move a read and a write pointer through it piece by
 * piece. Decoding first scans the whole text, so its errors can give an offset and bad input is
 * refused before the library is loaded.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

#include "base/crypto_library.h"

namespace tessaron::base {
namespace {

// OpenSSL's block functions take int lengths; larger inputs go through in
// pieces that end on a group boundary (3 bytes in, 4 characters out).
constexpr std::size_t kEncodeChunk = 3 * (1 << 20);
constexpr std::size_t kDecodeChunk = 4 * (1 << 20);

constexpr std::array<bool, 256> kAlphabet = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['+'] = true;
  table['/'] = true;
  return table;
}();

Err<std::string> invalid_byte(unsigned char byte, std::size_t offset) {
  char text[64];
  std::snprintf(text, sizeof text, "invalid byte 0x%02x at offset %zu", byte, offset);
  return Err(std::string(text));
}

Err<std::string> invalid_padding(std::size_t offset) {
  return Err("invalid padding at offset " + std::to_string(offset));
}

}  // namespace

Result<std::string> base64_encode(std::string_view bytes) {
  const auto& crypto = crypto_library();
  if (!crypto) return Err(crypto.error());
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and empty input gives
  // 0 and skips the loop.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t left = bytes.size(); left > 0;) {
    const std::size_t n = std::min(left, kEncodeChunk);
    to += (*crypto)->encode_block(to, from, static_cast<int>(n));
    from += n;
    left -= n;
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t padding = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kAlphabet[c]) continue;
    if (c != '=') return invalid_byte(c, i);
    // Padding: only "=" may follow, at most two in all.
    for (std::size_t j = i + 1; j < size; ++j) {
      const auto after = static_cast<unsigned char>(text[j]);
      if (after == '=') continue;
      // A foreign byte is reported at its own offset, but an alphabet character blames the first
      // "=": "QQ=A" gives invalid padding at offset 2.
      if (!kAlphabet[after]) return invalid_byte(after, j);
      return invalid_padding(i);
    }
    // Only "=" stands from i to the end here, so "QQ==" counts 4 - 2 = 2.
    padding = size - i;
    if (padding > 2) return invalid_padding(i);
    break;
  }
  if (size % 4 != 0) {
    return Err("invalid length " + std::to_string(size) + ": not a multiple of 4");
  }

  const auto& crypto = crypto_library();
  if (!crypto) return Err(crypto.error());
  std::string out(size / 4 * 3, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, kDecodeChunk);
    // The text is checked, so OpenSSL does not refuse it; it writes the
    // padding's bytes as zeros, which are cut below.
    const int written = (*crypto)->decode_block(to, from, static_cast<int>(n));
    if (written < 0) return Err(std::string("invalid base64"));
    to += written;
    from += n;
    left -= n;
  }
  // Cannot underflow: padding above 0 implies at least four characters, hence at least 3 bytes.
  // "QQ==" decodes to 3 bytes and keeps 1.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace tessaron::base
