#pragma once

// SHA-256 digests of byte strings.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaron::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`. Thread-safe; never fails (apart from
// std::bad_alloc).
Sha256Digest sha256(std::string_view bytes);

// The same digest as 64 lower-case hexadecimal digits, two per byte.
std::string sha256_hex(std::string_view bytes);

}  // namespace tessaron::base
