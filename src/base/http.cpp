#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/crypto_library.h"
#include "base/curl_library.h"
#include "base/text.h"

namespace tessaron::base {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Every variable that can name a proxy for libcurl.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The loaded library. Only called once a transfer has started, which
// succeeds only when the library loaded.
const CurlLibrary& curl() { return **curl_library(); }

HttpError failed(std::string message, HttpCause cause = HttpCause::kOther) {
  return HttpError{HttpError::Kind::kFailed, std::move(message), cause};
}
HttpError aborted() {
  return HttpError{HttpError::Kind::kAborted, std::string(kRequestAborted), HttpCause::kCancelled};
}
HttpError timed_out() { return failed("timed out", HttpCause::kTimeout); }
HttpError refused_redirect(std::string_view why) {
  return failed("redirect refused: " + std::string(why), HttpCause::kRedirectRefused);
}
HttpError too_large() { return failed("body too large", HttpCause::kBodyTooLarge); }

bool is_reset(long os_errno, std::string_view text) {
  return os_errno == ECONNRESET || os_errno == EPIPE ||
         text.find("Connection reset") != std::string_view::npos ||
         text.find("Broken pipe") != std::string_view::npos;
}

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Turns libcurl's result into the fixed phrases that callers (and the retry
// rules above them) recognise, with the cause beside; libcurl's own wording is
// kept only as detail.
HttpError map_curl_error(CURLcode rc, long os_errno, bool head_done, std::string_view detail) {
  std::string text = detail.empty() ? curl().easy_strerror(rc) : std::string(detail);
  if (is_tls_failure(rc)) return failed("connection error: " + text, HttpCause::kTls);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failed("connection error: " + text, HttpCause::kDns);
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return failed("connection refused", HttpCause::kConnect);
      return failed("connection error: " + text, HttpCause::kConnect);
    case CURLE_OPERATION_TIMEDOUT:
      return timed_out();
    case CURLE_TOO_MANY_REDIRECTS:
      return failed("too many redirects", HttpCause::kTooManyRedirects);
    case CURLE_GOT_NOTHING:
      return failed("connection closed before message completed");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (is_reset(os_errno, text)) return failed("connection reset");
      if (!head_done) return failed("connection closed before message completed");
      return failed("connection error: " + text);
    case CURLE_PARTIAL_FILE:
      if (!head_done) return failed("connection closed before message completed");
      return failed("unexpected eof");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return failed("builder error: " + text);
    default:
      return failed("connection error: " + text);
  }
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// libcurl reads a time-out as a long of milliseconds, where 0 means none.
long clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, LONG_MAX));
}

bool valid_pin_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f && c != ':' && c != ',' && c != '[' && c != ']';
  });
}

bool valid_port(int port) { return port > 0 && port <= 65535; }

// An IP literal as libcurl's address lists take it: IPv6 in brackets.
std::optional<std::string> address_entry(const std::string& address) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return address;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) return "[" + address + "]";
  return std::nullopt;
}

// "scheme://host:port" of an absolute URL, ports made explicit; empty when the
// URL cannot be read.
std::string origin_of(const std::string& url) {
  CURLU* u = curl().url();
  if (u == nullptr) return {};
  std::string out;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::string(scheme) + "://" + host + ":" + port;
      out = ascii_lower(out);
    }
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
  }
  curl().url_cleanup(u);
  return out;
}

// The absolute URL that a Location value names, read against `base`.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  CURLU* u = curl().url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  char* text = nullptr;
  if (curl().url_set(u, CURLUPART_URL, base.c_str(), flags) == CURLUE_OK &&
      curl().url_set(u, CURLUPART_URL, std::string(location).c_str(), flags) == CURLUE_OK &&
      curl().url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl().free(text);
  curl().url_cleanup(u);
  return out;
}

void remove_headers(std::vector<HttpHeader>& headers,
                    std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return ascii_iequals(h.name, n); });
  });
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared state of one client.
//
// DNS answers and TLS sessions live in a libcurl share handle, guarded by one
// mutex per kind of data. Connections are not put in the share: libcurl does
// not support using one shared connection cache from concurrent threads.
// Instead every multi handle keeps its own connection cache, and idle multi
// handles wait in a small pool; a stream borrows one for its lifetime and
// gives it back, so a later request reuses the kept-alive connections without
// two threads ever touching one cache at the same time.
struct HttpClient::Shared {
  static constexpr std::size_t kMaxIdleMultis = 16;

  HttpClientOptions options;

  std::mutex pool_mutex;
  std::vector<CURLM*> idle_multis;

  explicit Shared(HttpClientOptions o) : options(std::move(o)) {}
  ~Shared() {
    for (CURLM* m : idle_multis) curl().multi_cleanup(m);
    if (share != nullptr) curl().share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Loads libcurl and makes the share handle on the first transfer, so that
  // building a client costs nothing; an error when libcurl cannot be loaded.
  std::optional<HttpError> prepare() {
    // libcurl's OpenSSL is libcrypto; a transfer never starts without it.
    if (const auto& crypto = crypto_library(); !crypto) return failed(crypto.error());
    const auto& library = curl_library();
    if (!library) return failed(library.error());
    std::call_once(share_once, [this] {
      share = curl().share_init();
      if (share == nullptr) return;
      curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl().share_setopt(share, CURLSHOPT_USERDATA, this);
      if (options.share_dns_cache) curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    if (share == nullptr) return failed("connection error: out of memory");
    return std::nullopt;
  }

  // Set once by prepare(), then only read.
  CURLSH* share = nullptr;
  std::once_flag share_once;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Without a shared DNS cache, a multi handle's own cache would carry one
  // request's pinned addresses to the next, so none is pooled.
  CURLM* take_multi() {
    if (!options.share_dns_cache) return curl().multi_init();
    {
      std::lock_guard<std::mutex> g(pool_mutex);
      if (!idle_multis.empty()) {
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    return curl().multi_init();
  }

  void give_back(CURLM* m) {
    if (!options.share_dns_cache) {
      curl().multi_cleanup(m);
      return;
    }
    {
      std::lock_guard<std::mutex> g(pool_mutex);
      if (idle_multis.size() < kMaxIdleMultis) {
        idle_multis.push_back(m);
        return;
      }
    }
    curl().multi_cleanup(m);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// ---------------------------------------------------------------------------

struct HttpStream::Impl {
  std::shared_ptr<HttpClient::Shared> shared;
  HttpRequest request;  // the current hop: redirects change URL, method, body, headers, pins

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool started = false;
  bool head_done = false;
  bool transfer_done = false;
  bool ended = false;         // the clean end was reported
  bool peer_refused = false;  // connect_check said no
  CURLcode result = CURLE_OK;
  std::optional<HttpError> error;
  int redirects_followed = 0;
  std::chrono::steady_clock::time_point began{};

  int status = 0;
  HttpHeaders headers;
  std::string url;        // of the current hop; the effective URL once its head is in
  std::string pending;    // body bytes received, not yet handed out
  std::string delivered;  // bytes of the last chunk handed out
  bool paused = false;    // the transfer waits until `pending` is handed out

  // A larger read buffer than libcurl's 16 KiB costs fewer reads for a fast
  // stream; past kMaxPendingBytes the transfer pauses, so a reader slower
  // than the peer holds at most about that much beside the chunk it reads.
  static constexpr long kReadBufferBytes = 64 * 1024;
  static constexpr std::size_t kMaxPendingBytes = 256 * 1024;

  Impl(std::shared_ptr<HttpClient::Shared> s, HttpRequest r)
      : shared(std::move(s)), request(std::move(r)), url(request.url) {}

  ~Impl() {
    drop_transfer();
    if (multi != nullptr) shared->give_back(multi);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  HttpError fail(HttpError e) {
    error = e;
    return e;
  }

  void drop_transfer() {
    if (multi != nullptr && easy != nullptr) curl().multi_remove_handle(multi, easy);
    if (easy != nullptr) curl().easy_cleanup(easy);
    easy = nullptr;
    for (curl_slist** list : {&header_list, &resolve_list, &connect_to_list}) {
      if (*list != nullptr) curl().slist_free_all(*list);
      *list = nullptr;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->pending.size() >= kMaxPendingBytes) {
      self->paused = true;  // libcurl keeps these bytes and offers them again
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending.append(data, size * n);
    return size * n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Impl*>(user)->header_line(std::string_view(data, size * n));
    return size * n;
  }

  static int on_connected(void* user, char* peer_ip, char*, int peer_port, int) {
    auto* self = static_cast<Impl*>(user);
    bool ok = false;
    try {
      ok = self->request.connect_check(peer_ip, peer_port);
    } catch (...) {
      ok = false;  // a throwing check must not unwind through libcurl
    }
    if (ok) return CURL_PREREQFUNC_OK;
    self->peer_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  void header_line(std::string_view line) {
    if (head_done || line.empty()) return;  // trailers come after the head
    if (line.starts_with("HTTP/")) {
      // A new response head; an earlier one was an interim 1xx answer.
      headers.entries.clear();
      status = 0;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        std::size_t i = sp + 1;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        status = code;
      }
      return;
    }
    if (line == "\r\n" || line == "\n") {
      if (status >= 200 || status == 0 || status == 101) head_done = true;
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!headers.entries.empty()) {
        std::string_view more = trim_blanks(line);
        auto& v = headers.entries.back().value;
        if (!more.empty()) {
          if (!v.empty()) v += ' ';
          v.append(more);
        }
      }
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.entries.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                         std::string(trim_blanks(line.substr(colon + 1)))});
  }

  static bool append(curl_slist*& list, const std::string& line) {
    curl_slist* next = curl().slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }

  std::optional<HttpError> build_lists() {
    const HttpError no_memory = failed("connection error: out of memory");
    for (const auto& h : request.headers) {
      if (!valid_header_name(h.name))
        return failed("builder error: invalid header name `" + h.name + "`");
      if (!valid_header_value(h.value)) {
        return failed("builder error: invalid value for header `" + h.name + "`");
      }
      // libcurl drops "Name:" with a blank value; "Name;" sends it empty.
      std::string_view value = trim_blanks(h.value);
      if (!append(header_list, value.empty() ? h.name + ";" : h.name + ": " + std::string(value)))
        return no_memory;
    }
    // The body is sent at once rather than after a 100-continue round trip.
    if (!append(header_list, "Expect:")) return no_memory;

    if (!request.pins.empty() && shared->options.share_dns_cache) {
      return failed("builder error: address pins need a client that shares no DNS cache");
    }
    for (const auto& pin : request.pins) {
      if (!valid_pin_host(pin.host) || !valid_port(pin.port) || pin.addresses.empty()) {
        return failed("builder error: invalid address pin for `" + pin.host + "`");
      }
      std::string line = pin.host + ":" + std::to_string(pin.port) + ":";
      for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
        auto entry = address_entry(pin.addresses[i]);
        if (!entry) return failed("builder error: invalid address `" + pin.addresses[i] + "`");
        line += (i == 0 ? "" : ",") + *entry;
      }
      if (!append(resolve_list, line)) return no_memory;
    }
    for (const auto& c : request.connect_to) {
      auto to = address_entry(c.to_host);
      if (!valid_pin_host(c.host) || !valid_port(c.port) || !valid_port(c.to_port) ||
          (!to && !valid_pin_host(c.to_host))) {
        return failed("builder error: invalid connect-to entry for `" + c.host + "`");
      }
      std::string line = c.host + ":" + std::to_string(c.port) + ":" + (to ? *to : c.to_host) +
                         ":" + std::to_string(c.to_port);
      if (!append(connect_to_list, line)) return no_memory;
    }
    return std::nullopt;
  }

  // Starts the transfer of the current hop.
  std::optional<HttpError> start() {
    if (!started) began = std::chrono::steady_clock::now();
    started = true;
    if (auto e = shared->prepare()) return e;
    if (request.method == HttpMethod::kGet && !request.body.empty()) {
      return failed("builder error: a GET request has no body");
    }
    long total_ms = 0;  // none
    if (request.total_timeout) {
      auto left = *request.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - began);
      if (left <= std::chrono::milliseconds::zero()) return timed_out();
      total_ms = clamp_ms(left);
    }
    if (auto e = build_lists()) return e;
    if (may_use_tls()) load_openssl_configuration();

    easy = curl().easy_init();
    if (multi == nullptr) multi = shared->take_multi();
    if (easy == nullptr || multi == nullptr) return failed("connection error: out of memory");

    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl().easy_setopt(easy, CURLOPT_SHARE, shared->share);
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
      return failed("builder error: invalid URL");
    }
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.method == HttpMethod::kGet) {
      curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl().easy_setopt(easy, CURLOPT_POST, 1L);
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    // Redirects are followed here, hop by hop, so that each hop can be checked
    // before anything connects to it.
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Zero would mean libcurl's default of 300 s; without a limit of its own a
    // request waits for its connection until the caller cancels it.
    curl().easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        request.connect_timeout ? clamp_ms(*request.connect_timeout) : static_cast<long>(INT_MAX));
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms);
    if (!shared->options.ca_file.empty()) {
      curl().easy_setopt(easy, CURLOPT_CAINFO, shared->options.ca_file.c_str());
      curl().easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    if (resolve_list != nullptr) curl().easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
    if (connect_to_list != nullptr) curl().easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_list);
    if (request.connect_check) {
      curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::on_connected);
      curl().easy_setopt(easy, CURLOPT_PREREQDATA, this);
    }
    // Removing a handle during name lookup must not wait for the resolver.
    curl().easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    set_proxy();

    if (curl().multi_add_handle(multi, easy) != CURLM_OK) {
      return failed("connection error: cannot start the transfer");
    }
    return std::nullopt;
  }

  // An https URL, or a proxy (which may be reached over TLS) from the
  // environment.
  bool may_use_tls() const {
    if (!starts_with_nocase(request.url, "http://")) return true;
    return std::any_of(std::begin(kProxyVariables), std::end(kProxyVariables),
                       [](const char* name) { return env_nonempty(name) != nullptr; });
  }

  void set_proxy() {
    bool https = starts_with_nocase(request.url, "https://");
    const char* proxy = nullptr;
    if (https) {
      proxy = env_nonempty("HTTPS_PROXY");
      if (proxy == nullptr) proxy = env_nonempty("https_proxy");
    } else {
      // Under CGI, HTTP_PROXY can be set by a client's "Proxy:" header.
      if (std::getenv("REQUEST_METHOD") == nullptr) proxy = env_nonempty("HTTP_PROXY");
      if (proxy == nullptr) proxy = env_nonempty("http_proxy");
    }
    // Without one, libcurl's own look-up (which also knows ALL_PROXY) stays.
    if (proxy != nullptr) curl().easy_setopt(easy, CURLOPT_PROXY, proxy);
    const char* no_proxy = env_nonempty("NO_PROXY");
    if (no_proxy == nullptr) no_proxy = env_nonempty("no_proxy");
    if (no_proxy != nullptr) curl().easy_setopt(easy, CURLOPT_NOPROXY, no_proxy);
  }

  // Drives the transfer until `ready()` holds or the transfer has finished.
  // Returns an error only for cancellation or a failure of libcurl itself;
  // the transfer's own result is left in `result`.
  template <class Ready>
  std::optional<HttpError> pump(std::stop_token& stop, Ready ready) {
    CURLM* m = multi;
    std::stop_callback wake(stop, [m] { curl().multi_wakeup(m); });
    while (true) {
      if (stop.stop_requested()) return aborted();
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi, &running);
      if (mc != CURLM_OK)
        return failed(std::string("connection error: ") + curl().multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          transfer_done = true;
          result = msg->data.result;
        }
      }
      if (ready() || transfer_done) return std::nullopt;
      mc = curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK)
        return failed(std::string("connection error: ") + curl().multi_strerror(mc));
    }
  }

  HttpError transfer_error() {
    if (result == CURLE_ABORTED_BY_CALLBACK && peer_refused) {
      return failed("connection error: connected address refused", HttpCause::kConnect);
    }
    long os_errno = 0;
    curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    return map_curl_error(result, os_errno, head_done, errbuf);
  }

  // When the head just received asks for a redirect that this request
  // follows, checks it and starts the next hop; `followed` tells whether it
  // did.
  std::optional<HttpError> follow_redirect(bool& followed) {
    followed = false;
    if (request.max_redirects <= 0 || !is_followed_redirect(status) || !headers.first("location")) {
      return std::nullopt;
    }
    auto resolved = resolve_location(url, *headers.first("location"));
    if (!resolved) return refused_redirect("unusable Location");
    std::string target = std::move(*resolved);
    if (redirects_followed >= request.max_redirects) {
      return failed("too many redirects", HttpCause::kTooManyRedirects);
    }
    if (!starts_with_nocase(target, "http://") && !starts_with_nocase(target, "https://")) {
      return refused_redirect("not http or https");
    }
    if (starts_with_nocase(url, "https://") && starts_with_nocase(target, "http://")) {
      return refused_redirect("https to http");
    }
    RedirectHop hop{status, url, std::move(target), request.pins};
    if (request.on_redirect) {
      bool allowed = false;
      try {
        allowed = request.on_redirect(hop);
      } catch (...) {
        allowed = false;
      }
      if (!allowed) return refused_redirect("by the caller");
    }

    if (status == 303 ||
        ((status == 301 || status == 302) && request.method == HttpMethod::kPost)) {
      request.method = HttpMethod::kGet;
      request.body.clear();
      remove_headers(request.headers, {"content-type", "content-length", "content-encoding",
                                       "content-language", "content-location"});
    }
    if (origin_of(url) != origin_of(hop.to)) {
      remove_headers(request.headers, {"authorization", "cookie"});
    }
    request.url = std::move(hop.to);
    request.pins = std::move(hop.pins);
    ++redirects_followed;

    drop_transfer();
    if (!shared->options.share_dns_cache) {
      // A fresh multi handle: the last hop's pins stay in the old one's cache.
      shared->give_back(multi);
      multi = nullptr;
    }
    head_done = transfer_done = peer_refused = paused = false;
    result = CURLE_OK;
    status = 0;
    headers.entries.clear();
    pending.clear();
    errbuf[0] = '\0';
    url = request.url;
    followed = true;
    return start();
  }

  Result<void, HttpError> wait_head(std::stop_token& stop) {
    if (error) return Err(*error);
    if (stop.stop_requested()) return Err(fail(aborted()));
    if (head_done) return {};
    if (!started) {
      if (auto e = start()) return Err(fail(*e));
    }
    while (true) {
      if (auto e = pump(stop, [this] { return head_done; })) return Err(fail(*e));
      if (!head_done) {
        if (result == CURLE_OK) {
          return Err(fail(failed("connection closed before message completed")));
        }
        return Err(fail(transfer_error()));
      }
      char* effective = nullptr;
      curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      if (effective != nullptr) url = effective;
      bool followed = false;
      if (auto e = follow_redirect(followed)) return Err(fail(*e));
      if (!followed) return {};
    }
  }

  Result<std::optional<std::string_view>, HttpError> next_chunk(std::stop_token& stop) {
    if (auto h = wait_head(stop); !h) return Err(h.error());
    if (ended) return std::optional<std::string_view>();
    if (pending.empty() && !transfer_done) {
      if (paused) {
        paused = false;
        curl().easy_pause(easy, CURLPAUSE_CONT);  // may deliver into `pending` at once
      }
      if (auto e = pump(stop, [this] { return !pending.empty(); })) return Err(fail(*e));
    }
    if (!pending.empty()) {
      delivered.swap(pending);
      pending.clear();
      return std::optional<std::string_view>(delivered);
    }
    if (result != CURLE_OK) return Err(fail(transfer_error()));
    ended = true;
    return std::optional<std::string_view>();
  }

  Result<std::string, HttpError> read_all(std::size_t max_bytes, std::stop_token& stop) {
    if (auto h = wait_head(stop); !h) return Err(h.error());
    if (auto declared = headers.first("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
      bool all_digits = end == declared->data() + declared->size() && !declared->empty();
      if (all_digits && (ec == std::errc::result_out_of_range || n > max_bytes)) {
        return Err(fail(too_large()));
      }
    }
    std::string out;
    while (true) {
      auto chunk = next_chunk(stop);
      if (!chunk) return Err(std::move(chunk).error());
      if (!chunk->has_value()) return out;
      if ((*chunk)->size() > max_bytes - out.size()) return Err(fail(too_large()));
      out.append(**chunk);
    }
  }
};

// ---------------------------------------------------------------------------

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPost:
      return "POST";
  }
  return "POST";
}

std::optional<HttpMethod> parse_http_method(std::string_view name) {
  for (HttpMethod m : {HttpMethod::kGet, HttpMethod::kPost}) {
    if (http_method_name(m) == name) return m;
  }
  return std::nullopt;
}

namespace {
constexpr std::pair<HttpCause, std::string_view> kCauseNames[] = {
    {HttpCause::kDns, "dns"},
    {HttpCause::kConnect, "connect"},
    {HttpCause::kTls, "tls"},
    {HttpCause::kTimeout, "timeout"},
    {HttpCause::kTooManyRedirects, "too_many_redirects"},
    {HttpCause::kRedirectRefused, "redirect_refused"},
    {HttpCause::kBodyTooLarge, "body_too_large"},
    {HttpCause::kCancelled, "cancelled"},
    {HttpCause::kOther, "other"},
};
}  // namespace

std::string_view http_cause_name(HttpCause cause) {
  for (const auto& [c, name] : kCauseNames) {
    if (c == cause) return name;
  }
  return "other";
}

std::optional<HttpCause> parse_http_cause(std::string_view name) {
  for (const auto& [c, n] : kCauseNames) {
    if (n == name) return c;
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries) {
    if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::optional<std::string_view> HttpHeaders::first(std::string_view name) const {
  for (const auto& h : entries) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}
HttpClient::HttpClient(HttpClientOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}
HttpClient::~HttpClient() = default;

HttpStream HttpClient::stream(HttpRequest request) const {
  return HttpStream(std::make_unique<HttpStream::Impl>(shared_, std::move(request)));
}

Result<HttpResponse, HttpError> HttpClient::fetch(HttpRequest request, std::size_t max_body,
                                                  std::stop_token stop) const {
  HttpStream s = stream(std::move(request));
  auto body = s.read_all(max_body, stop);
  if (!body) return Err(std::move(body).error());
  return HttpResponse{s.status(), s.headers(), s.url(), std::move(*body)};
}

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

Result<void, HttpError> HttpStream::wait_head(std::stop_token stop) {
  return impl_->wait_head(stop);
}

int HttpStream::status() const { return impl_->head_done ? impl_->status : 0; }

const HttpHeaders& HttpStream::headers() const {
  static const HttpHeaders kNone;
  return impl_->head_done ? impl_->headers : kNone;
}

const std::string& HttpStream::url() const { return impl_->url; }

Result<std::optional<std::string_view>, HttpError> HttpStream::next_chunk(std::stop_token stop) {
  return impl_->next_chunk(stop);
}

Result<std::string, HttpError> HttpStream::read_body(std::size_t cap, std::stop_token stop) {
  std::string out;
  while (out.size() < cap) {
    auto chunk = impl_->next_chunk(stop);
    if (!chunk) return Err(std::move(chunk).error());
    if (!chunk->has_value()) break;
    std::string_view bytes = **chunk;
    out.append(bytes.substr(0, cap - out.size()));
  }
  return out;
}

Result<std::string, HttpError> HttpStream::read_all(std::size_t max_bytes, std::stop_token stop) {
  return impl_->read_all(max_bytes, stop);
}

}  // namespace tessaron::base
