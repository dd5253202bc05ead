/*
 * Reads words, digits and Chinese numerals at a byte position and returns where the reading ended,
 * so that a caller can chain one read to the next. The Scan methods are const and share nothing
 * but the text view, whose bytes must outlive it. digit_at and numeral_at recognise a single
 * character; number, chinese_number and skip loop over them to take whole runs. A failed read
 * moves nothing: the caller keeps its position.
 */
#include "temporal/parser_text.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace tessaron::temporal::rules {
namespace {

// The largest 18-digit number is below 2^63, so a value of this many digits fits a signed 64-bit
// integer as well as std::uint64_t.
constexpr std::uint64_t kMaxDigits = 18;

// Each name is three bytes of UTF-8, the width numeral_at compares and the loops step by. Values
// from 10 up are units, which chinese_number tells from digits by that bound.
constexpr std::array<std::pair<std::string_view, unsigned>, 16> kNumerals{{
    {"零", 0},
    {"〇", 0},
    {"一", 1},
    {"二", 2},
    {"两", 2},
    {"兩", 2},
    {"三", 3},
    {"四", 4},
    {"五", 5},
    {"六", 6},
    {"七", 7},
    {"八", 8},
    {"九", 9},
    {"十", 10},
    {"百", 100},
    {"千", 1000},
}};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::size_t Scan::blanks(std::size_t pos) const {
  while (pos < text_.size() && (text_[pos] == ' ' || text_[pos] == '\t')) ++pos;
  return pos;
}

std::optional<std::size_t> Scan::literal(std::size_t pos, std::string_view bytes) const {
  // substr throws when pos is past the end, hence the first test; the second substr is clamped, so
  // a text that ends too early compares unequal.
  if (pos > text_.size() || text_.substr(pos).substr(0, bytes.size()) != bytes) return std::nullopt;
  return pos + bytes.size();
}

std::optional<std::size_t> Scan::iliteral(std::size_t pos, std::string_view bytes) const {
  if (pos > text_.size() || text_.size() - pos < bytes.size()) return std::nullopt;
  if (!base::ascii_iequals(text_.substr(pos, bytes.size()), bytes)) return std::nullopt;
  return pos + bytes.size();
}

bool Scan::ascii_letter_at(std::size_t pos) const {
  return pos < text_.size() && is_letter(text_[pos]);
}

bool Scan::ascii_alnum_at(std::size_t pos) const {
  return pos < text_.size() && (is_letter(text_[pos]) || (text_[pos] >= '0' && text_[pos] <= '9'));
}

std::optional<Word> Scan::word(std::size_t pos) const {
  if (!ascii_letter_at(pos) || (pos > 0 && is_letter(text_[pos - 1]))) return std::nullopt;
  Word w;
  std::size_t end = pos;
  while (end < text_.size() && is_letter(text_[end])) {
    if (end - pos >= sizeof w.lower) return std::nullopt;
    w.lower[end - pos] = base::ascii_lower(text_[end]);
    ++end;
  }
  w.length = end - pos;
  w.end = end;
  return w;
}

std::size_t Scan::digit_at(std::size_t pos, unsigned* value) const {
  if (pos >= text_.size()) return 0;
  const char c = text_[pos];
  if (c >= '0' && c <= '9') {
    if (value) *value = static_cast<unsigned>(c - '0');
    return 1;
  }
  // U+FF10..U+FF19: EF BC 90..99.
  if (pos + 2 < text_.size() && static_cast<unsigned char>(c) == 0xEF &&
      static_cast<unsigned char>(text_[pos + 1]) == 0xBC) {
    const auto third = static_cast<unsigned char>(text_[pos + 2]);
    if (third >= 0x90 && third <= 0x99) {
      if (value) *value = third - 0x90u;
      return 3;
    }
  }
  return 0;
}

std::optional<Number> Scan::number(std::size_t pos) const {
  if (digit_at(pos) == 0) return std::nullopt;
  // A digit before `pos` means `pos` is inside a run; fullwidth digits are
  // three bytes long.
  if (pos > 0 && text_[pos - 1] >= '0' && text_[pos - 1] <= '9') return std::nullopt;
  if (pos >= 3 && digit_at(pos - 3) == 3) return std::nullopt;
  Number n;
  unsigned digit = 0;
  std::size_t length = 0;
  while ((length = digit_at(pos, &digit)) != 0) {
    if (++n.digits > kMaxDigits) n.overflow = true;
    // Past 18 digits the value stops growing, but end and digits go on so that the whole run is
    // consumed.
    if (!n.overflow) n.value = n.value * 10 + digit;
    pos += length;
  }
  n.end = pos;
  return n;
}

std::optional<unsigned> Scan::numeral_at(std::size_t pos) const {
  if (pos + 3 > text_.size()) return std::nullopt;
  const std::string_view ch = text_.substr(pos, 3);
  for (const auto& [name, value] : kNumerals) {
    if (name == ch) return value;
  }
  return std::nullopt;
}

std::optional<ChineseNumber> Scan::chinese_number(std::size_t pos) const {
  if (!numeral_at(pos)) return std::nullopt;
  ChineseNumber n;
  bool has_unit = false;
  for (std::size_t p = pos; numeral_at(p); p += 3) {
    if (*numeral_at(p) >= 10) has_unit = true;
    ++n.characters;
    n.end = p + 3;
  }
  n.leading_zero = *numeral_at(pos) == 0;
  if (!has_unit) {
    n.positional = n.characters > 1;
    for (std::size_t p = pos; p < n.end; p += 3) {
      if (n.characters > kMaxDigits) {
        n.overflow = true;
        break;
      }
      n.value = n.value * 10 + *numeral_at(p);
    }
    return n;
  }
  // 二十三, 一百零五, 两千零二十五: units strictly falling, each digit
  // followed by a unit except the last, 零 standing for skipped units.
  std::uint64_t total = 0;
  // A digit waiting for its unit. In 两千零二十五, 2 waits and becomes 2000, 零 leaves nothing waiting, 2
  // waits and adds 20, and 5 is added after the loop: 2025.
  std::optional<unsigned> pending;
  unsigned last_unit = 10000;
  bool first = true;
  for (std::size_t p = pos; p < n.end; p += 3, first = false) {
    const unsigned v = *numeral_at(p);
    if (v < 10) {
      if (pending) return std::nullopt;
      if (v != 0) pending = v;
      continue;
    }
    if (v >= last_unit) return std::nullopt;
    // A unit may lack its digit only at the front, where it counts once: 十五 is 1 * 10 + 5.
    if (!pending && !first) return std::nullopt;
    total += static_cast<std::uint64_t>(pending.value_or(1)) * v;
    pending.reset();
    last_unit = v;
  }
  n.value = total + pending.value_or(0);
  return n;
}

std::size_t Scan::skip(std::size_t pos) const {
  if (ascii_alnum_at(pos)) {
    while (ascii_alnum_at(pos)) ++pos;
    return pos;
  }
  if (std::size_t length = digit_at(pos); length != 0) {
    while ((length = digit_at(pos)) != 0) pos += length;
    return pos;
  }
  // chinese_number does not look at what precedes pos, so stepping over one numeral of the
  // rejected 二三十 would let its tail be read as 30.
  if (numeral_at(pos)) {
    while (numeral_at(pos)) pos += 3;
    return pos;
  }
  return pos + base::code_point_at(text_, pos).length;
}

}  // namespace tessaron::temporal::rules
