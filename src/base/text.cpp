#include "base/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>

namespace tessaron::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the ASCII run at the start of [p, end), eight bytes at a time.
std::size_t ascii_prefix(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return static_cast<std::size_t>(p - start);
}

// Examines the sequence starting with the non-ASCII byte at p (p < end).
// Returns its length when it is well-formed; otherwise returns 0 and sets
// `bad` to the length of its maximal subpart (at least 1), the bytes that one
// U+FFFD stands for.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  const unsigned char lead = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    bad = 1;  // continuation byte, C0/C1 or F5..FF: never part of a sequence
    return 0;
  }
  const std::size_t avail = static_cast<std::size_t>(end - p);
  if (avail < 2 || p[1] < lo || p[1] > hi) {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 2; i < need; ++i) {
    if (i >= avail || p[i] < 0x80 || p[i] > 0xBF) {
      bad = i;
      return 0;
    }
  }
  return need;
}

// Offset of the first ill-formed byte of [data, data + size), or size.
std::size_t valid_prefix(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = begin + bytes.size();
  const unsigned char* p = begin;
  while (p < end) {
    p += ascii_prefix(p, end);
    if (p == end) break;
    std::size_t bad = 0;
    const std::size_t n = sequence_length(p, end, bad);
    if (n == 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

// Decodes one well-formed sequence of `n` bytes at p.
char32_t decode(const unsigned char* p, std::size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

}  // namespace

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t hits = 0;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + from.size())) {
    ++hits;
  }
  if (hits == 0) return text;
  std::string out;
  out.reserve(text.size() - hits * from.size() + hits * to.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::size_t good = valid_prefix(bytes);
  if (good == bytes.size()) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = begin + bytes.size();
  const unsigned char* p = begin + good;
  out.append(bytes.data(), good);
  while (p < end) {
    const unsigned char* run = p;
    p += ascii_prefix(p, end);
    std::size_t bad = 0;
    while (p < end) {
      if (*p < 0x80) {
        ++p;
        continue;
      }
      const std::size_t n = sequence_length(p, end, bad);
      if (n == 0) break;
      p += n;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p < end) {
      out.append(kReplacement);
      p += bad;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    out.append(kReplacement);
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.append(kReplacement);
  }
}

bool is_unicode_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_unicode(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = begin + text.size();
  const unsigned char* p = begin;
  while (p < end) {
    std::size_t n = 1;
    if (*p >= 0x80) {
      std::size_t bad = 0;
      n = sequence_length(p, end, bad);
      if (n == 0) break;
    }
    if (!is_unicode_white_space(decode(p, n))) break;
    p += n;
  }
  return text.substr(static_cast<std::size_t>(p - begin));
}

std::string_view trim_end_unicode(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = begin + text.size();
  while (end > begin) {
    // White space is at most three bytes long. A match that starts at a lead
    // byte is a whole code point: a lead byte never continues another one.
    std::size_t n = 0;
    if (end[-1] < 0x80) {
      n = 1;
    } else {
      for (std::size_t len = 2; len <= 3 && len <= static_cast<std::size_t>(end - begin); ++len) {
        const unsigned char* s = end - len;
        if ((*s & 0xC0) == 0x80) continue;
        std::size_t bad = 0;
        if (sequence_length(s, end, bad) == len) n = len;
        break;
      }
      if (n == 0) break;
    }
    if (!is_unicode_white_space(decode(end - n, n))) break;
    end -= n;
  }
  return text.substr(0, static_cast<std::size_t>(end - begin));
}

CodePointAt code_point_at(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  if (*p < 0x80) return {*p, 1};
  std::size_t bad = 0;
  const std::size_t n = sequence_length(p, end, bad);
  if (n == 0) return {U'\uFFFD', 1};
  return {decode(p, n), n};
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const CodePointAt c = code_point_at(text, pos);
    if (is_unicode_white_space(c.value)) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      start = pos + c.length;
    }
    pos += c.length;
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

std::string_view trim_unicode(std::string_view text) {
  return trim_end_unicode(trim_start_unicode(text));
}

std::string to_lower_unicode(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  if (ascii_prefix(begin, begin + text.size()) == text.size()) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  const std::string input = decode_utf8_lossy(text);
  std::string out;
  out.reserve(input.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU takes 32-bit lengths: very large input goes in chunks that end on a
  // code point boundary.
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  std::string_view rest = input;
  while (!rest.empty()) {
    std::size_t n = rest.size();
    if (n > kMaxChunk) {
      n = kMaxChunk;
      while ((static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
    }
    const std::size_t before = out.size();
    UErrorCode status = U_ZERO_ERROR;
    // "" selects the root locale: no Turkish, Lithuanian or other tailoring.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(rest.data(), static_cast<int32_t>(n)), sink,
                              nullptr, status);
    // ICU fails only when it cannot allocate; keep the chunk as it is then
    // rather than dropping it.
    if (U_FAILURE(status)) {
      out.resize(before);
      out.append(rest.data(), n);
    }
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace tessaron::base
