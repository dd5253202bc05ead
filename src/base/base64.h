#pragma once

// Standard base64: the alphabet A-Z, a-z, 0-9, "+", "/" with "=" padding
// (RFC 4648, section 4), no line breaks.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaron::base {

// `bytes` encoded, padded to a multiple of four characters. Both directions
// use libcrypto and fail with the loader's error when it cannot be loaded
// ("cannot load libcrypto.so.3: {reason}", base/crypto_library.h); neither
// throws anything but std::bad_alloc.
Result<std::string> base64_encode(std::string_view bytes);

// The bytes that `text` encodes. Strict: the length is a multiple of four,
// every character is of the alphabet except one or two "=" that end the
// text; white space, line breaks, the URL-safe alphabet, missing padding or
// anything after the padding is refused (before libcrypto is needed). The
// unused low bits of the last character need not be zero. The error says
// what is wrong and where:
//   "invalid byte 0x20 at offset 1"
//   "invalid padding at offset 2"
//   "invalid length 3: not a multiple of 4"
Result<std::string> base64_decode(std::string_view text);

}  // namespace tessaron::base
