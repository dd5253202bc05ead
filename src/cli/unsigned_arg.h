#pragma once

// The unsigned integers of the command line (page numbers, offsets, message
// indexes, context windows) are read here rather than by the parser's own
// conversion, which takes "0x10" as sixteen, "010" as eight and "-1" as the
// largest value.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaron::cli {

// Reads `text` as a decimal number from 0 to 18446744073709551615: ASCII
// digits only, leading zeros allowed ("010" is ten). A sign, white space, a
// prefix such as "0x", an empty text or a larger number gives nullopt.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace tessaron::cli
