/*
 * Turns command-line text into a 64-bit unsigned number digit by digit and refuses the whole text
 * at the first character or step that does not fit.
 */
#include "cli/unsigned_arg.h"

#include <limits>

namespace tessaron::cli {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: with value 1844674407370955161, digit 5 passes and
    // digit 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tessaron::cli
