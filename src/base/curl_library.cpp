#include "base/curl_library.h"

#include "base/crypto_library.h"
#include "base/curl_dependencies.h"
#include "base/shared_library.h"

namespace tessaron::base {
namespace {

Result<const CurlLibrary*> load_and_initialise() {
  // libcurl's OpenSSL is this libcrypto. Loaded on its own first, it is
  // relocated against a short search list (about a million instructions
  // less than as one of libcurl's thirty dependencies), and curl_global_init
  // then finds the configuration file's loading already deferred. Without
  // it libcurl cannot work either, and its error names the true cause.
  if (const auto& crypto = crypto_library(); !crypto) return Err(crypto.error());
  // Then each of libcurl's dependencies on its own, the ones it needs first,
  // so each is relocated against the short search list of what it needs
  // itself instead of libcurl's thirty libraries: that halves the dynamic
  // linker's symbol look-ups (about 2 M instructions), and every library's
  // symbols bind as its own link named them. A name this machine lacks is
  // skipped; opening libcurl then finds it elsewhere or reports it.
  for (const char* soname : kCurlDependencies) (void)SharedLibrary::open(soname);
  auto loaded = load_curl_library(kCurlSoname);
  if (!loaded) return Err(std::move(loaded).error());
  static const CurlLibrary library = *loaded;
  const CURLcode rc = library.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Err(std::string("cannot initialise ") + kCurlSoname + ": " + library.easy_strerror(rc));
  }
  return &library;
}

}  // namespace

Result<CurlLibrary> load_curl_library(const char* soname) {
  auto library = SharedLibrary::open(soname);
  if (!library) return Err(std::move(library).error());
  SharedLibrary& so = *library;
  CurlLibrary l{};
  const bool complete =
      so.bind("curl_easy_cleanup", l.easy_cleanup) &&
      so.bind("curl_easy_getinfo", l.easy_getinfo) && so.bind("curl_easy_init", l.easy_init) &&
      so.bind("curl_easy_pause", l.easy_pause) && so.bind("curl_easy_setopt", l.easy_setopt) &&
      so.bind("curl_easy_strerror", l.easy_strerror) && so.bind("curl_free", l.free) &&
      so.bind("curl_global_init", l.global_init) &&
      so.bind("curl_multi_add_handle", l.multi_add_handle) &&
      so.bind("curl_multi_cleanup", l.multi_cleanup) &&
      so.bind("curl_multi_info_read", l.multi_info_read) &&
      so.bind("curl_multi_init", l.multi_init) && so.bind("curl_multi_perform", l.multi_perform) &&
      so.bind("curl_multi_poll", l.multi_poll) &&
      so.bind("curl_multi_remove_handle", l.multi_remove_handle) &&
      so.bind("curl_multi_strerror", l.multi_strerror) &&
      so.bind("curl_multi_wakeup", l.multi_wakeup) &&
      so.bind("curl_share_cleanup", l.share_cleanup) && so.bind("curl_share_init", l.share_init) &&
      so.bind("curl_share_setopt", l.share_setopt) &&
      so.bind("curl_slist_append", l.slist_append) &&
      so.bind("curl_slist_free_all", l.slist_free_all) && so.bind("curl_url", l.url) &&
      so.bind("curl_url_cleanup", l.url_cleanup) && so.bind("curl_url_get", l.url_get) &&
      so.bind("curl_url_set", l.url_set);
  if (!complete) return Err(so.missing_error());
  return l;
}

const Result<const CurlLibrary*>& curl_library() {
  static const Result<const CurlLibrary*> library = load_and_initialise();
  return library;
}

}  // namespace tessaron::base
