#pragma once

// Text helpers over UTF-8 byte strings: validation, lossy decoding, Unicode
// white-space trimming and full Unicode lower-casing. All functions are pure,
// thread-safe and never throw (apart from std::bad_alloc).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::base {

// ASCII-only case folding, for protocol tokens (header names, charset
// labels): 'A'..'Z' become 'a'..'z', every other byte stays.
char ascii_lower(char c);
// `text` with every ASCII letter lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view text);
// True when `a` and `b` are equal once ASCII-lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` with every occurrence of `from` replaced by `to`, found left to
// right without overlaps (a replacement is never searched again). An empty
// `from` changes nothing. Linear in the text's length; the result is sized
// once, and a text without `from` is handed back as it came (pass it with
// std::move to replace in place without a copy).
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// True when `text` holds a NUL byte. A path, program, argument or
// environment text with one cannot be handed to a system call whole: the
// call would see only the text before it.
bool contains_nul(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates
// U+D800..U+DFFF, nothing above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every maximal ill-formed subpart with
// one U+FFFD (the Unicode "substitution of maximal subparts" practice, which
// is what Python's bytes.decode("utf-8", "replace") does). Examples:
//   "\xED\xA0\x80" (a surrogate)       -> three U+FFFD
//   "\xE2\x82"     (truncated)         -> one U+FFFD
//   "\xC0\xAF"     (overlong)          -> two U+FFFD
//   "\xF4\x90\x80\x80" (above U+10FFFF) -> four U+FFFD
// Well-formed input is returned unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point` to `out`. A value that is not a
// Unicode scalar value (a surrogate or above U+10FFFF) appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// True for the 25 code points with the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_unicode_white_space(char32_t code_point);

// The code point that starts at byte `pos` of `text` (pos < size) and its
// length in bytes. An ill-formed byte there gives U+FFFD with length 1, so a
// walk that copies `text.substr(pos, length)` keeps every byte.
struct CodePointAt {
  char32_t value;
  std::size_t length;
};
CodePointAt code_point_at(std::string_view text, std::size_t pos);

// The non-empty pieces of `text` between runs of Unicode White_Space (views
// into `text`).
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// `text` without leading and/or trailing Unicode White_Space code points.
// The result is a view into `text`. Ill-formed bytes are not white space and
// stop the trimming.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

// Full Unicode lower-casing with the root (locale-independent) case
// mappings, including the multi-character ones and the context-sensitive
// final sigma: "İ" -> "i̇" (U+0069 U+0307), "ẞ" -> "ß", "ΟΔΟΣ" -> "οδος".
// The input should be UTF-8; ill-formed bytes are first replaced as by
// decode_utf8_lossy.
std::string to_lower_unicode(std::string_view text);

}  // namespace tessaron::base
