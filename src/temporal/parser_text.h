#pragma once

// Reading helpers of the natural time parser over a UTF-8 text: exact and
// ASCII case-insensitive literals, whole ASCII words, runs of ASCII or
// fullwidth digits, and Chinese numerals. Every reader looks at a bounded
// stretch of the text beyond what it returns, except that a run of digits,
// numerals or blanks is read once, whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaron::temporal::rules {

// A run of decimal digits (ASCII 0-9 and fullwidth ０-９ mixed).
struct Number {
  std::uint64_t value = 0;
  std::size_t end = 0;
  std::size_t digits = 0;
  bool overflow = false;  // more than 18 digits: value is meaningless
};

// A run of Chinese numerals (零〇一二两兩三四五六七八九十百千).
struct ChineseNumber {
  std::uint64_t value = 0;
  std::size_t end = 0;
  std::size_t characters = 0;
  // Written digit by digit without 十, 百 or 千 (二〇二五); a single numeral
  // is not positional.
  bool positional = false;
  bool leading_zero = false;  // begins with 零 or 〇
  bool overflow = false;
};

// An ASCII word: a maximal run of letters, lower-cased.
struct Word {
  std::size_t end = 0;
  char lower[16] = {};
  std::size_t length = 0;

  std::string_view text() const { return {lower, length}; }
  bool is(std::string_view w) const { return text() == w; }
};

class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t size() const { return text_.size(); }

  // The position after the ASCII blanks (space, tab) at `pos`.
  std::size_t blanks(std::size_t pos) const;
  // The end of `bytes` when the text holds them at `pos`.
  std::optional<std::size_t> literal(std::size_t pos, std::string_view bytes) const;
  // The same, ASCII letters compared case-insensitively.
  std::optional<std::size_t> iliteral(std::size_t pos, std::string_view bytes) const;
  // The word at `pos`: none when `pos` holds no letter, a letter precedes
  // it, or the run is longer than 15 letters (no word we know is).
  std::optional<Word> word(std::size_t pos) const;
  // The word after the blanks at `pos`; whether a blank is required there is
  // the caller's business.
  std::optional<Word> word_after(std::size_t pos) const { return word(blanks(pos)); }
  // The digit run at `pos`; none when `pos` holds no digit or a digit
  // precedes it.
  std::optional<Number> number(std::size_t pos) const;
  // The Chinese numeral run at `pos`, read as a number; none when `pos`
  // holds no numeral or the run is no well-formed number (十十, 二三十).
  std::optional<ChineseNumber> chinese_number(std::size_t pos) const;

  // Byte classes.
  bool ascii_letter_at(std::size_t pos) const;
  bool ascii_alnum_at(std::size_t pos) const;
  // The length of the digit (ASCII or fullwidth) at `pos`, 0 if none.
  std::size_t digit_at(std::size_t pos, unsigned* value = nullptr) const;
  // The value of the Chinese numeral at `pos` (10, 100, 1000 for the
  // units), or none.
  std::optional<unsigned> numeral_at(std::size_t pos) const;

  // Where the reading of the text goes on after nothing matched at `pos`:
  // past the whole run of ASCII letters and digits, of digits or of Chinese
  // numerals that begins there, else past one character.
  std::size_t skip(std::size_t pos) const;

 private:
  std::string_view text_;
};

}  // namespace tessaron::temporal::rules
