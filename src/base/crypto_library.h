#pragma once

// OpenSSL's libcrypto, loaded when the first digest, base64 text or HTTP
// request needs it rather than when the program starts
// (base/shared_library.h). libcurl's OpenSSL then uses this same copy.
//
//   const CryptoLibrary& crypto = crypto_library();
//   crypto.encode_block(to, from, n);
//
// OpenSSL's configuration file (OPENSSL_CONF, else the system's
// openssl.cnf) only matters to TLS: it is read by
// load_openssl_configuration(), which the HTTP client calls before its first
// transfer that may use TLS, not at every start of the library.

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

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

// libcrypto.so.3, loaded by the first call, with the loading of the
// configuration file left to load_openssl_configuration(). Thread-safe. A
// program that cannot load it is not installed correctly (libcurl needs it
// too): the first call then writes "tessaron: cannot load libcrypto.so.3:
// {reason}" to standard error and aborts, as the dynamic linker would have
// refused to start the program.
const CryptoLibrary& crypto_library();

// Reads OpenSSL's configuration file once per process, as OpenSSL's own
// initialisation would have: its default section, a missing file ignored,
// errors ignored. Thread-safe; later calls wait for the first to finish.
void load_openssl_configuration();

}  // namespace tessaron::base
