#include "base/http.h"

#include <curl/curl.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/text.h"

namespace tessaron::base {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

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

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError failed(std::string message) {
  return HttpError{HttpError::Kind::kFailed, std::move(message)};
}
HttpError aborted() { return HttpError{HttpError::Kind::kAborted, std::string(kRequestAborted)}; }

bool is_reset(long os_errno, std::string_view text) {
  return os_errno == ECONNRESET || os_errno == EPIPE ||
         text.find("Connection reset") != std::string_view::npos ||
         text.find("Broken pipe") != std::string_view::npos;
}

// Turns libcurl's result into the fixed phrases that callers (and the retry
// rules above them) recognise; libcurl's own wording is kept only as detail.
HttpError map_curl_error(CURLcode rc, long os_errno, bool head_done, std::string_view detail) {
  std::string text = detail.empty() ? curl_easy_strerror(rc) : std::string(detail);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return failed("connection refused");
      return failed("connection error: " + text);
    case CURLE_OPERATION_TIMEDOUT:
      return failed("timed out");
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

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex pool_mutex;
  std::vector<CURLM*> idle_multis;

  Shared() {
    global_init_once();
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Shared() {
    for (CURLM* m : idle_multis) curl_multi_cleanup(m);
    if (share != nullptr) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CURLM* take_multi() {
    {
      std::lock_guard<std::mutex> g(pool_mutex);
      if (!idle_multis.empty()) {
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void give_back(CURLM* m) {
    {
      std::lock_guard<std::mutex> g(pool_mutex);
      if (idle_multis.size() < kMaxIdleMultis) {
        idle_multis.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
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
  HttpRequest request;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool started = false;
  bool head_done = false;
  bool transfer_done = false;
  bool ended = false;  // the clean end was reported
  CURLcode result = CURLE_OK;
  std::optional<HttpError> error;

  int status = 0;
  HttpHeaders headers;
  std::string pending;    // body bytes received, not yet handed out
  std::string delivered;  // bytes of the last chunk handed out

  Impl(std::shared_ptr<HttpClient::Shared> s, HttpRequest r)
      : shared(std::move(s)), request(std::move(r)) {}

  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) shared->give_back(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  HttpError fail(HttpError e) {
    error = e;
    return e;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->pending.append(data, size * n);
    return size * n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Impl*>(user)->header_line(std::string_view(data, size * n));
    return size * n;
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

  std::optional<HttpError> start() {
    started = true;
    if (shared->share == nullptr) return failed("connection error: out of memory");
    for (const auto& h : request.headers) {
      if (!valid_header_name(h.name))
        return failed("builder error: invalid header name `" + h.name + "`");
      if (!valid_header_value(h.value)) {
        return failed("builder error: invalid value for header `" + h.name + "`");
      }
      // libcurl drops "Name:" with a blank value; "Name;" sends it empty.
      std::string_view value = trim_blanks(h.value);
      std::string line = value.empty() ? h.name + ";" : h.name + ": " + std::string(value);
      curl_slist* next = curl_slist_append(header_list, line.c_str());
      if (next == nullptr) return failed("connection error: out of memory");
      header_list = next;
    }
    // The body is sent at once rather than after a 100-continue round trip.
    curl_slist* next = curl_slist_append(header_list, "Expect:");
    if (next == nullptr) return failed("connection error: out of memory");
    header_list = next;

    easy = curl_easy_init();
    multi = shared->take_multi();
    if (easy == nullptr || multi == nullptr) return failed("connection error: out of memory");

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared->share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
      return failed("builder error: invalid URL");
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Zero would mean libcurl's default of 300 s; a model call has no
    // connect limit of its own, only the caller's cancellation.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
    // Removing a handle during name lookup must not wait for the resolver.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    set_proxy();

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return failed("connection error: cannot start the transfer");
    }
    return std::nullopt;
  }

  void set_proxy() {
    bool https =
        request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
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
    if (proxy != nullptr) curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
    const char* no_proxy = env_nonempty("NO_PROXY");
    if (no_proxy == nullptr) no_proxy = env_nonempty("no_proxy");
    if (no_proxy != nullptr) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy);
  }

  // Drives the transfer until `ready()` holds or the transfer has finished.
  // Returns an error only for cancellation or a failure of libcurl itself;
  // the transfer's own result is left in `result`.
  template <class Ready>
  std::optional<HttpError> pump(std::stop_token& stop, Ready ready) {
    CURLM* m = multi;
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    while (true) {
      if (stop.stop_requested()) return aborted();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK)
        return failed(std::string("connection error: ") + curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          transfer_done = true;
          result = msg->data.result;
        }
      }
      if (ready() || transfer_done) return std::nullopt;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK)
        return failed(std::string("connection error: ") + curl_multi_strerror(mc));
    }
  }

  HttpError transfer_error() {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    return map_curl_error(result, os_errno, head_done, errbuf);
  }

  Result<void, HttpError> wait_head(std::stop_token& stop) {
    if (error) return Err(*error);
    if (stop.stop_requested()) return Err(fail(aborted()));
    if (head_done) return {};
    if (!started) {
      if (auto e = start()) return Err(fail(*e));
    }
    if (auto e = pump(stop, [this] { return head_done; })) return Err(fail(*e));
    if (head_done) return {};
    if (result == CURLE_OK) return Err(fail(failed("connection closed before message completed")));
    return Err(fail(transfer_error()));
  }

  Result<std::optional<std::string_view>, HttpError> next_chunk(std::stop_token& stop) {
    if (auto h = wait_head(stop); !h) return Err(h.error());
    if (ended) return std::optional<std::string_view>();
    if (pending.empty() && !transfer_done) {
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
};

// ---------------------------------------------------------------------------

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::optional<std::string_view> HttpHeaders::first(std::string_view name) const {
  for (const auto& h : entries) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClient::HttpClient() : shared_(std::make_shared<Shared>()) {}
HttpClient::~HttpClient() = default;

HttpStream HttpClient::stream(HttpRequest request) const {
  return HttpStream(std::make_unique<HttpStream::Impl>(shared_, std::move(request)));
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

// ---------------------------------------------------------------------------

namespace {

// The `charset` parameter of a media type, unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    std::size_t next = content_type.find(';');
    std::string_view param = trim_blanks(content_type.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_blanks(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_blanks(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    semi = next;
  }
  return {};
}

// Labels that browsers read differently from the character set's own name.
std::string converter_for_label(std::string label) {
  std::transform(label.begin(), label.end(), label.begin(), ascii_lower);
  label = std::string(trim_blanks(label));
  if (label.empty()) return "UTF-8";
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"utf-16", "UTF-16LE"},
      {"unicode", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"iso-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"l1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso_8859-1", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"latin5", "windows-1254"},
      {"tis-620", "windows-874"},
      {"iso-8859-11", "windows-874"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"utf-8", "UTF-8"},
  };
  for (const auto& [from, to] : kAliases) {
    if (label == from) return std::string(to);
  }
  return label;
}

std::string decode_with(std::string_view bytes, const std::string& converter) {
  if (converter == "UTF-8" || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return decode_utf8_lossy(bytes);
  }
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.c_str());
  if (text.isBogus()) return decode_utf8_lossy(bytes);  // a character set ICU does not know
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return decode_with(body.substr(3), "UTF-8");
  if (body.starts_with("\xFF\xFE")) return decode_with(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return decode_with(body.substr(2), "UTF-16BE");
  return decode_with(body, converter_for_label(charset_of(content_type)));
}

}  // namespace tessaron::base
