#pragma once

// The bytes of a JSON string's text, as the strict reader (strict_json.h)
// takes them, for any reader that walks JSON text by itself: the run of
// bytes that stand for themselves, and the one UTF-8 sequence at a byte that
// is not ASCII. Inline, so that a reader's inner loop pays no call.

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaron::base::json_string_bytes {

// Bytes a string may hold as they are: printable ASCII other than '"' and '\\'.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The first byte at or after `p` that is '"', '\\', a control character or
// not ASCII; `end` if there is none. Sixteen bytes at a time where the
// machine has the instructions. Requires p <= end.
[[gnu::always_inline]] inline const unsigned char* scan_plain(const unsigned char* p,
                                                              const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Taken as signed, both the control characters and the bytes that are
    // not ASCII (0x80 and above) are less than a space.
    special = _mm_or_si128(special, _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlain[*p]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence at `p` (whose first byte is not
// ASCII; p < end), or 0 when it is not one (overlong forms, surrogates, code
// points beyond U+10FFFF and truncated sequences are not).
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto available = end - p;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return available >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (available < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (available < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The value of a hexadecimal digit, or -1.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessaron::base::json_string_bytes
