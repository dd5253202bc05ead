/*
 * Binds libcrypto's functions at run time into a table of pointers that the whole process shares.
 * crypto_library() answers with a test's replacement while one is set, otherwise with a
 * function-local static filled by the first call. Reading OpenSSL's configuration file is a
 * separate step that goes through the same table.
 */
#include "base/crypto_library.h"

#include <atomic>
#include <mutex>

#include "base/shared_library.h"

namespace tessaron::base {
namespace {

constexpr const char* kCryptoSoname = "libcrypto.so.3";

// What a live ScopedCryptoLibrary answers instead of the process's library.
std::atomic<const Result<const CryptoLibrary*>*> g_replacement{nullptr};

Result<const CryptoLibrary*> load_and_initialise_crypto() {
  auto loaded = load_crypto_library(kCryptoSoname);
  if (!loaded) return Err(std::move(loaded).error());
  // Static because callers keep the returned pointer for the rest of the process.
  static const CryptoLibrary library = *loaded;
  // Before anything initialises OpenSSL with its default of reading the
  // configuration file.
  library.init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return &library;
}

}  // namespace

Result<CryptoLibrary> load_crypto_library(const char* soname) {
  auto library = SharedLibrary::open(soname);
  if (!library) return Err(std::move(library).error());
  SharedLibrary& so = *library;
  CryptoLibrary l{};
  // The chain stops at the first name that does not bind, so a table leaves here complete or not
  // at all.
  const bool complete = so.bind("EVP_Digest", l.digest) && so.bind("EVP_sha256", l.sha256) &&
                        so.bind("EVP_EncodeBlock", l.encode_block) &&
                        so.bind("EVP_DecodeBlock", l.decode_block) &&
                        so.bind("OPENSSL_init_crypto", l.init_crypto) &&
                        so.bind("CONF_modules_load_file", l.load_config_file);
  if (!complete) return Err(so.missing_error());
  return l;
}

const Result<const CryptoLibrary*>& crypto_library() {
  // Acquire pairs with the release store in ScopedCryptoLibrary, so the result pointed to is seen
  // fully built.
  if (const auto* replacement = g_replacement.load(std::memory_order_acquire)) {
    return *replacement;
  }
  static const Result<const CryptoLibrary*> library = load_and_initialise_crypto();
  return library;
}

void load_openssl_configuration() {
  const auto& crypto = crypto_library();
  // Returning before call_once leaves the flag unspent, so a failing replacement does not use up
  // the one read.
  if (!crypto) return;
  static std::once_flag once;
  std::call_once(once, [&crypto] {
    (void)(*crypto)->load_config_file(nullptr, nullptr,
                                      CONF_MFLAGS_DEFAULT_SECTION |
                                          CONF_MFLAGS_IGNORE_MISSING_FILE |
                                          CONF_MFLAGS_IGNORE_RETURN_CODES);
  });
}

namespace {

Result<const CryptoLibrary*> table_or_error(const Result<CryptoLibrary>& loaded,
                                            const CryptoLibrary& table) {
  if (!loaded) return Err(loaded.error());
  return &table;
}

}  // namespace

// table_ is declared before library_, so it is filled before library_ takes its address. After a
// failed load it holds only null pointers, and library_ carries the error instead.
ScopedCryptoLibrary::ScopedCryptoLibrary(Result<CryptoLibrary> loaded)
    : table_(loaded ? *loaded : CryptoLibrary{}), library_(table_or_error(loaded, table_)) {
  g_replacement.store(&library_, std::memory_order_release);
}

ScopedCryptoLibrary::~ScopedCryptoLibrary() {
  // Goes back to null, not to an earlier replacement, so scopes cannot nest. References taken from
  // crypto_library() during the scope end with it.
  g_replacement.store(nullptr, std::memory_order_release);
}

}  // namespace tessaron::base
