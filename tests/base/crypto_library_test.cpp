#include "base/crypto_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http.h"
#include "base/sha256.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace crypto_library_test {

// What the loader finds where libcrypto should be: an empty file (as when
// /dev/null is mounted over it), no file at all, or a library without
// OpenSSL's functions.
struct Broken {
  const char* name;
  std::string soname;
  std::string error_start;
  std::string error_end;
};

std::vector<Broken> broken_libraries(const test::TempDir& dir) {
  const std::string empty = (dir / "libcrypto.so.3").string();
  test::write_file(empty, "");
  return {
      {"an empty file", empty, "cannot load " + empty + ": ", "file too short"},
      {"no such library", "libtessaron-absent.so.0", "cannot load libtessaron-absent.so.0: ",
       "cannot open shared object file: No such file or directory"},
      {"a library without its functions", "libc.so.6",
       "cannot load libc.so.6: it has no EVP_Digest", "EVP_Digest"},
  };
}

void expect_names_library(const std::string& error, const Broken& c) {
  EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  EXPECT_TRUE(error.ends_with(c.error_end)) << error;
}

TEST(CryptoLibrary, TheSystemsLibraryLoadsWhole) {
  const auto& crypto = crypto_library();
  ASSERT_TRUE(crypto) << crypto.error();
  EXPECT_EQ(&crypto_library(), &crypto);
  auto loaded = load_crypto_library("libcrypto.so.3");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->digest, (*crypto)->digest);
}

// Every use of the library returns the loader's error as a value, text that
// is no base64 is still blamed on the text, and everything works again once
// the library is there.
TEST(CryptoLibrary, ABrokenLibraryIsAnErrorOfEachUse) {
  test::TempDir dir("crypto");
  test::LoopbackServer server;
  for (const Broken& c : broken_libraries(dir)) {
    SCOPED_TRACE(c.name);
    auto loaded = load_crypto_library(c.soname.c_str());
    ASSERT_FALSE(loaded);
    expect_names_library(loaded.error(), c);
    {
      ScopedCryptoLibrary broken(std::move(loaded));
      ASSERT_FALSE(crypto_library());
      expect_names_library(crypto_library().error(), c);

      const auto digest = sha256("abc");
      ASSERT_FALSE(digest);
      expect_names_library(digest.error(), c);
      const auto hex = sha256_hex("abc");
      ASSERT_FALSE(hex);
      expect_names_library(hex.error(), c);
      const auto encoded = base64_encode("abc");
      ASSERT_FALSE(encoded);
      expect_names_library(encoded.error(), c);
      const auto decoded = base64_decode("YWJj");
      ASSERT_FALSE(decoded);
      expect_names_library(decoded.error(), c);
      const auto not_base64 = base64_decode("YW J");
      ASSERT_FALSE(not_base64);
      EXPECT_EQ(not_base64.error(), "invalid byte 0x20 at offset 2");

      const auto fetched = HttpClient().fetch(HttpRequest{server.url("/")}, 1024, {});
      ASSERT_FALSE(fetched);
      expect_names_library(fetched.error().message, c);
      load_openssl_configuration();  // nothing to configure, and no crash
    }
    EXPECT_EQ(*sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*base64_encode("abc"), "YWJj");
    server.push({.status = 200, .pieces = {"ok"}});
    const auto fetched = HttpClient().fetch(HttpRequest{server.url("/")}, 1024, {});
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->body, "ok");
  }
  // Only the requests made with the library in place reached the server.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace crypto_library_test
}  // namespace tessaron::base
