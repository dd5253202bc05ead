#pragma once

// SHA-256 digests of byte strings.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaron::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`, computed by libcrypto. Thread-safe. Fails
// only when libcrypto cannot be loaded, with the loader's error ("cannot
// load libcrypto.so.3: {reason}", base/crypto_library.h); throws nothing
// but std::bad_alloc.
Result<Sha256Digest> sha256(std::string_view bytes);

// The same digest as 64 lower-case hexadecimal digits, two per byte; fails
// as sha256 does.
Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace tessaron::base
