#pragma once

// libcurl, loaded when the first HTTP request needs it rather than when the
// program starts: commands that make no request never map libcurl and the
// dozen libraries it depends on. Only base/http.cpp calls it.
//
//   auto curl = base::curl_library();
//   if (!curl) return failed("connection error: " + curl.error());
//   CURL* easy = (*curl)->easy_init();
//
// The package dependency stays libcurl4 (its "libcurl.so.4").

#include <curl/curl.h>

#include <string>

#include "base/result.h"

namespace tessaron::base {

// The libcurl functions the HTTP client uses, under their names without the
// "curl_" prefix.
struct CurlLibrary {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// Opens the shared library `soname` (base/shared_library.h) and looks every
// function up. Fails with "cannot load {soname}: {reason}" when the library
// cannot be opened or lacks one of the functions. Does not initialise it.
Result<CurlLibrary> load_curl_library(const char* soname);

// libcurl.so.4, loaded and globally initialised by the first call (once per
// process; later calls return the same table or the same error). libcrypto
// is loaded first (base/crypto_library.h); when it cannot be, its error is
// this one. Thread-safe.
const Result<const CurlLibrary*>& curl_library();

}  // namespace tessaron::base
