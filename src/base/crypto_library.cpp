#include "base/crypto_library.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/shared_library.h"

namespace tessaron::base {
namespace {

[[noreturn]] void give_up(const std::string& error) {
  std::fprintf(stderr, "tessaron: %s\n", error.c_str());
  std::abort();
}

CryptoLibrary load() {
  auto library = SharedLibrary::open("libcrypto.so.3");
  if (!library) give_up(library.error());
  SharedLibrary& so = *library;
  CryptoLibrary l{};
  if (!so.bind("EVP_Digest", l.digest) || !so.bind("EVP_sha256", l.sha256) ||
      !so.bind("EVP_EncodeBlock", l.encode_block) || !so.bind("EVP_DecodeBlock", l.decode_block) ||
      !so.bind("OPENSSL_init_crypto", l.init_crypto) ||
      !so.bind("CONF_modules_load_file", l.load_config_file)) {
    give_up(so.missing_error());
  }
  // Before anything initialises OpenSSL with its default of reading the
  // configuration file.
  l.init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return l;
}

}  // namespace

const CryptoLibrary& crypto_library() {
  static const CryptoLibrary library = load();
  return library;
}

void load_openssl_configuration() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)crypto_library().load_config_file(nullptr, nullptr,
                                            CONF_MFLAGS_DEFAULT_SECTION |
                                                CONF_MFLAGS_IGNORE_MISSING_FILE |
                                                CONF_MFLAGS_IGNORE_RETURN_CODES);
  });
}

}  // namespace tessaron::base
