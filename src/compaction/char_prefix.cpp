/*
 * Finds the byte offset at which a given number of UTF-8 characters ends by counting the bytes
 * that start one.
 */
#include "compaction/char_prefix.h"

namespace tessaron::compaction {

std::string_view char_prefix(std::string_view text, std::size_t chars) {
  if (chars >= text.size()) return text;  // at least one byte per character
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cutting only where the next character starts keeps the last one whole: "aéb" with 2 gives 3
    // bytes.
    if (seen == chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace tessaron::compaction
