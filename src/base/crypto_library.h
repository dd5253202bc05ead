#pragma once

// OpenSSL's libcrypto, loaded when the first digest, base64 text or HTTP
// request needs it rather than when the program starts
// (base/shared_library.h). libcurl's OpenSSL then uses this same copy.
//
//   const auto& crypto = base::crypto_library();
//   if (!crypto) return Err(crypto.error());   // "cannot load libcrypto.so.3: ..."
//   (*crypto)->encode_block(to, from, n);
//
// A machine without a usable libcrypto still runs every command that needs
// none: only the requests that do fail, each with the loader's error.
//
// OpenSSL's configuration file (OPENSSL_CONF, else the system's
// openssl.cnf) only matters to TLS: it is read by
// load_openssl_configuration(), which the HTTP client calls before its first
// transfer that may use TLS, not at every start of the library.

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "base/result.h"

namespace tessaron::base {

// The libcrypto functions the program uses.
struct CryptoLibrary {
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_EncodeBlock) encode_block;
  decltype(&::EVP_DecodeBlock) decode_block;
  decltype(&::OPENSSL_init_crypto) init_crypto;
  decltype(&::CONF_modules_load_file) load_config_file;
};

// Opens the shared library `soname` (a name the dynamic linker searches for,
// or a path) and looks every function up. Fails with "cannot load {soname}:
// {reason}" when the library cannot be opened or lacks one of the functions.
// Does not initialise it.
Result<CryptoLibrary> load_crypto_library(const char* soname);

// libcrypto.so.3, loaded and initialised by the first call (without reading
// the configuration file; see load_openssl_configuration), once per process:
// later calls return the same table or the same error. Thread-safe.
const Result<const CryptoLibrary*>& crypto_library();

// Reads OpenSSL's configuration file once per process, as OpenSSL's own
// initialisation would have: its default section, a missing file ignored,
// errors ignored. Does nothing when the library cannot be loaded. Thread-safe;
// later calls wait for the first to finish.
void load_openssl_configuration();

// For tests: while one lives, crypto_library() answers with `loaded` (for
// example load_crypto_library() of a library that cannot be opened) instead
// of the process's libcrypto, as on a machine where that is what the loader
// found. One at a time; made and destroyed while no other thread uses the
// library.
class ScopedCryptoLibrary {
 public:
  explicit ScopedCryptoLibrary(Result<CryptoLibrary> loaded);
  ~ScopedCryptoLibrary();
  ScopedCryptoLibrary(const ScopedCryptoLibrary&) = delete;
  ScopedCryptoLibrary& operator=(const ScopedCryptoLibrary&) = delete;

 private:
  CryptoLibrary table_{};
  Result<const CryptoLibrary*> library_;
};

}  // namespace tessaron::base
