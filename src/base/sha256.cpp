/*
 * Hashes in one call through the libcrypto loaded at run time, and spells the digest as hex; a
 * failed load comes back as an error, a failed digest as an exception.
 */
#include "base/sha256.h"

#include <new>

#include "base/crypto_library.h"

namespace tessaron::base {

Result<Sha256Digest> sha256(std::string_view bytes) {
  const auto& library = crypto_library();
  if (!library) return Err(library.error());
  const CryptoLibrary& crypto = **library;
  Sha256Digest digest{};
  unsigned int size = 0;
  const int done =
      crypto.digest(bytes.data(), bytes.size(), digest.data(), &size, crypto.sha256(), nullptr);
  // Only an allocation failure inside OpenSSL makes this fail.
  if (done != 1 || size != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  if (!digest) return Err(digest.error());
  std::string hex;
  hex.reserve(2 * digest->size());
  for (std::uint8_t byte : *digest) {
    // High half first: 0xA7 gives "a", then "7", and a byte below 16 keeps its leading zero.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

}  // namespace tessaron::base
