#include "base/redact.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace tessaron::base {
namespace {

// The escapes a reading of the text resolves.
constexpr unsigned kJsonEscapes = 1;
constexpr unsigned kPercentEscapes = 2;

// Most bytes of text one byte of a secret can take ("\u00XX"), and the
// longest escape ("\uD83D\uDE00"), which an occurrence may begin inside.
constexpr std::size_t kMaxBytesPerSecretByte = 6;
constexpr std::size_t kMaxEscapeBytes = 12;

// Where an occurrence stands in the text: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `digits` hex digits at `pos`, or -1.
long hex_at(std::string_view text, std::size_t pos, std::size_t digits) {
  if (pos + digits > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hex_digit(text[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// One step of a reading: the bytes that the text from `pos` to `end` stands
// for (a plain byte, or an escape resolved).
struct Unit {
  char bytes[4];
  std::size_t count;
  std::size_t end;
};

Unit plain(std::string_view text, std::size_t pos) { return {{text[pos]}, 1, pos + 1}; }

Unit code_point_unit(char32_t code_point, std::size_t end) {
  Unit unit{{}, 0, end};
  std::string utf8;
  append_utf8(utf8, code_point);
  for (char c : utf8) unit.bytes[unit.count++] = c;
  return unit;
}

// "\uXXXX" at `pos` (a surrogate pair as one), or a plain backslash when it
// is not a whole escape.
Unit json_unicode_escape(std::string_view text, std::size_t pos) {
  const long first = hex_at(text, pos + 2, 4);
  if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return plain(text, pos);
  if (first < 0xD800 || first > 0xDBFF) {
    return code_point_unit(static_cast<char32_t>(first), pos + 6);
  }
  const bool pair = pos + 8 <= text.size() && text[pos + 6] == '\\' && text[pos + 7] == 'u';
  const long second = pair ? hex_at(text, pos + 8, 4) : -1;
  if (second < 0xDC00 || second > 0xDFFF) return plain(text, pos);
  const auto code_point =
      static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  return code_point_unit(code_point, pos + 12);
}

Unit json_escape(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size()) return plain(text, pos);
  char byte = 0;
  switch (text[pos + 1]) {
    case '"':
    case '\\':
    case '/':
      byte = text[pos + 1];
      break;
    case 'b':
      byte = '\b';
      break;
    case 'f':
      byte = '\f';
      break;
    case 'n':
      byte = '\n';
      break;
    case 'r':
      byte = '\r';
      break;
    case 't':
      byte = '\t';
      break;
    case 'u':
      return json_unicode_escape(text, pos);
    default:
      return plain(text, pos);
  }
  return {{byte}, 1, pos + 2};
}

Unit unit_at(std::string_view text, std::size_t pos, unsigned escapes) {
  const char c = text[pos];
  if (c == '%' && (escapes & kPercentEscapes) != 0) {
    const long byte = hex_at(text, pos + 1, 2);
    if (byte >= 0) return {{static_cast<char>(byte)}, 1, pos + 3};
  }
  if (c == '\\' && (escapes & kJsonEscapes) != 0) return json_escape(text, pos);
  return plain(text, pos);
}

// The Knuth-Morris-Pratt failure function of `secret`.
std::vector<std::size_t> failure_of(std::string_view secret) {
  std::vector<std::size_t> failure(secret.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < secret.size(); ++i) {
    while (k > 0 && secret[i] != secret[k]) k = failure[k - 1];
    if (secret[i] == secret[k]) ++k;
    failure[i] = k;
  }
  return failure;
}

// Appends where the text, read with `escapes`, spells `secret`: left to
// right, without overlaps. One pass; the memory is the secret's length.
void find_spelled(std::string_view text, std::string_view secret,
                  const std::vector<std::size_t>& failure, unsigned escapes,
                  std::vector<Span>& out) {
  const std::size_t m = secret.size();
  // Where each of the last m bytes read began in the text.
  std::vector<std::size_t> begins(m);
  std::size_t read = 0;
  std::size_t matched = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Unit unit = unit_at(text, pos, escapes);
    for (std::size_t i = 0; i < unit.count; ++i) {
      const char byte = unit.bytes[i];
      begins[read % m] = pos;
      ++read;
      while (matched > 0 && secret[matched] != byte) matched = failure[matched - 1];
      if (secret[matched] == byte) ++matched;
      if (matched == m) {
        out.push_back({begins[(read - m) % m], unit.end});
        matched = 0;
      }
    }
    pos = unit.end;
  }
}

// Every occurrence of `secret` in `text`, in any form, sorted, overlapping
// ones joined.
std::vector<Span> occurrences(std::string_view text, std::string_view secret) {
  std::vector<Span> spans;
  if (secret.empty() || text.empty()) return spans;
  const std::vector<std::size_t> failure = failure_of(secret);
  const bool json = text.find('\\') != std::string_view::npos;
  const bool percent = text.find('%') != std::string_view::npos;
  find_spelled(text, secret, failure, 0, spans);
  if (json) find_spelled(text, secret, failure, kJsonEscapes, spans);
  if (percent) find_spelled(text, secret, failure, kPercentEscapes, spans);
  if (json && percent) {
    find_spelled(text, secret, failure, kJsonEscapes | kPercentEscapes, spans);
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> joined;
  for (const Span& span : spans) {
    if (!joined.empty() && span.begin < joined.back().end) {
      joined.back().end = std::max(joined.back().end, span.end);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// a * b, or SIZE_MAX when that overflows.
std::size_t saturating_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

std::size_t saturating_sum(std::size_t a, std::size_t b) {
  std::size_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret) {
  const std::vector<Span> spans = occurrences(text, secret);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Span& span : spans) {
    out.append(text.substr(pos, span.begin - pos));
    out.append(kRedacted);
    pos = span.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redacted_prefix(std::string_view text, std::string_view secret, std::size_t max_chars) {
  // As far as max_chars characters of the result can reach: a character
  // outside a secret takes at most 4 bytes; each occurrence reached gives
  // ten characters (the last one at least one) and takes at most
  // kMaxBytesPerSecretByte bytes per byte of the secret, plus an escape it
  // began inside.
  const std::size_t occurrences_reached = max_chars / kRedacted.size() + 2;
  const std::size_t per_occurrence =
      saturating_sum(saturating_product(secret.size(), kMaxBytesPerSecretByte), kMaxEscapeBytes);
  const std::size_t reach = saturating_sum(saturating_product(max_chars, 4),
                                           saturating_product(occurrences_reached, per_occurrence));
  const std::string_view window = text.substr(0, std::min(reach, text.size()));
  const std::vector<Span> spans = occurrences(window, secret);

  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  std::size_t next = 0;
  while (chars < max_chars && pos < window.size()) {
    if (next < spans.size() && spans[next].begin == pos) {
      const std::size_t room = std::min(max_chars - chars, kRedacted.size());
      out.append(kRedacted.substr(0, room));
      chars += room;
      pos = spans[next++].end;
      continue;
    }
    std::size_t length = code_point_at(window, pos).length;
    // An occurrence may begin inside an ill-formed sequence.
    if (next < spans.size()) length = std::min(length, spans[next].begin - pos);
    out.append(window, pos, length);
    pos += length;
    ++chars;
  }
  return out;
}

}  // namespace tessaron::base
