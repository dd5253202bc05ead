/*
 * Checks loading libraries at run time: SharedLibrary on its own, then the curl function table
 * built for a given or the system's library. Failures are compared by message, successes by
 * calling the functions obtained.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto_library.h"
#include "base/curl_library.h"

namespace tessaron::base {
namespace shared_library_test {

TEST(SharedLibrary, FailuresNameTheLibraryAndWhatIsMissing) {
  auto absent = SharedLibrary::open("libtessaron-absent.so.0");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("cannot load libtessaron-absent.so.0: "))
      << absent.error();
  EXPECT_NE(absent.error().find("libtessaron-absent.so.0: cannot open shared object file"),
            std::string::npos)
      << absent.error();

  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  int (*no_such)() = nullptr;
  std::size_t (*length)(const char*) = nullptr;
  // A failed bind returns false and is remembered by the library object; the successful bind after
  // it does not clear that, as missing_error shows below.
  EXPECT_FALSE(libc->bind("tessaron_no_such_function", no_such));
  EXPECT_TRUE(libc->bind("strlen", length));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  // The first function missed is the one named.
  EXPECT_FALSE(libc->bind("tessaron_second_missing", no_such));
  EXPECT_EQ(libc->missing_error(), "cannot load libc.so.6: it has no tessaron_no_such_function");
}

TEST(CurlLibrary, ALibraryWithoutCurlIsRefused) {
  // libc loads without trouble, so the refusal comes from the missing curl functions and not from
  // opening the file.
  auto not_curl = load_curl_library("libc.so.6");
  ASSERT_FALSE(not_curl);
  EXPECT_EQ(not_curl.error(), "cannot load libc.so.6: it has no curl_easy_cleanup");
}

TEST(CurlLibrary, TheSystemsLibcurlLoadsWhole) {
  auto curl = curl_library();
  ASSERT_TRUE(curl) << curl.error();
  // Every entry is set: a handle made and freed, a URL taken apart.
  CURL* easy = (*curl)->easy_init();
  ASSERT_NE(easy, nullptr);
  (*curl)->easy_cleanup(easy);
  CURLU* url = (*curl)->url();
  // The port is written out because url_get without flags reports an error for a URL that names
  // none.
  ASSERT_EQ((*curl)->url_set(url, CURLUPART_URL, "http://example.test:81/p", 0), CURLUE_OK);
  char* port = nullptr;
  // The port comes back as a string allocated by curl, which the caller releases with curl's own
  // free.
  ASSERT_EQ((*curl)->url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "81");
  (*curl)->free(port);
  (*curl)->url_cleanup(url);
  // Later calls hand out the same table.
  EXPECT_EQ(*curl_library(), *curl);
}

}  // namespace shared_library_test
}  // namespace tessaron::base
