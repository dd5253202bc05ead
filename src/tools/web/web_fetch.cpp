/*
 * Fetches a page by HTTP GET and returns it as text within one time limit, refusing local and
 * private destinations. execute reads the arguments, builds a Fetch for the call and starts a
 * watch that requests its stop at the deadline. run then loops over hops: check_host resolves and
 * judges the host, request_for turns the verdict into limits on where the client may connect, and
 * a redirect goes round again with the new URL. A response that is no redirect goes to finish,
 * which checks type and size, decodes the body and cuts the text. Failures come back as errors
 * that begin with a WF_ code.
 */
#include "tools/web/web_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/cancel.h"
#include "base/deadline.h"
#include "base/encoding.h"
#include "base/json_errors.h"
#include "base/oneshot.h"
#include "base/proxy_env.h"
#include "base/text.h"
#include "base/url.h"
#include "tools/util/truncate.h"
#include "tools/web/html_text.h"

namespace tessaron::tools::web {
namespace {

using util::format_size;

// description, parameters and prompt_guidelines spell these defaults out as text (2097152 is 2 *
// 1024 * 1024, 51200 is 50 * 1024), so they must change together.
constexpr std::uint64_t kDefaultTimeoutMs = 30000;
constexpr std::size_t kDefaultDownload = 2097152;
constexpr std::size_t kDefaultOutput = 51200;
constexpr std::size_t kMinLimit = 1024;
constexpr int kMaxRedirects = 5;

ToolResult error_result(std::string_view code, std::string_view message) {
  return ToolResult::error(std::string(code) + ": " + std::string(message));
}

// getaddrinfo blocks and cannot be cancelled, which is why lookup runs the resolver on a thread of
// its own.
class SystemResolver final : public HostResolver {
 public:
  base::Result<std::vector<std::string>> resolve(const std::string& host,
                                                 std::uint16_t port) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      return base::Err(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
    }
    std::vector<std::string> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
      if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
      // Other families are skipped, so the list can be empty after a successful lookup; check_host
      // reports that as "no address".
      if (raw == nullptr || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
      out.emplace_back(text);
    }
    freeaddrinfo(list);
    return out;
  }
};

// An address as 16 bytes (IPv4 as ::ffff:a.b.c.d) for comparisons.
std::optional<std::array<unsigned char, 16>> address_key(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // The bytes 10, 0, 0, 1 become ten zeros, FF FF, 0A 00 00 01. The mapped IPv6 spelling parses
    // to the same key, so both compare equal.
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// Takes four bytes in network order. The masks pick ranges of the second byte: after 100, 64 to
// 127 (127 is 0x7F and gives 0x40, 128 gives 0x80); after 172, 16 to 31. A first byte of 224 or
// more covers multicast and everything above.
bool refused_v4(const unsigned char* a) {
  return a[0] == 0 || a[0] == 10 || (a[0] == 100 && (a[1] & 0xC0) == 64) || a[0] == 127 ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || a[0] >= 224;
}

bool all_zero(const unsigned char* a, int n) {
  return std::all_of(a, a + n, [](unsigned char b) { return b == 0; });
}

// Takes 16 bytes in network order. Forms that carry an IPv4 address are judged by that address:
// mapped, compatible and NAT64 hold it in bytes 12 to 15, 6to4 in bytes 2 to 5. An address
// beginning 20 02 0A 00 00 01 is refused because refused_v4 sees 10, 0, 0, 1.
bool refused_v6(const unsigned char* a) {
  if (all_zero(a, 16)) return true;                                                  // ::
  if (all_zero(a, 15) && a[15] == 1) return true;                                    // ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                                            // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                            // fe80::/10
  if (a[0] == 0xFF) return true;                                                     // ff00::/8
  if (all_zero(a, 10) && a[10] == 0xFF && a[11] == 0xFF) return refused_v4(a + 12);  // mapped
  if (all_zero(a, 12)) return refused_v4(a + 12);                                    // compatible
  // Four bytes are written out and the language sets the other eight to zero; the 12-byte
  // comparison needs them.
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B};
  if (std::memcmp(a, kNat64, 12) == 0) return refused_v4(a + 12);  // 64:ff9b::/96
  if (a[0] == 0x20 && a[1] == 0x02) return refused_v4(a + 2);      // 6to4
  return false;
}

// A Location value usable as text: visible ASCII and tabs only.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// "LocalHost." becomes "localhost". is_local_hostname compares lower-case text without a final
// dot, so a name must pass through here first.
std::string normalized_host(std::string_view host) {
  std::string out(base::trim_unicode(host));
  while (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out) c = base::ascii_lower(c);
  return out;
}

// A missing member, or one that read_u64 rejects, gives `fallback`. A number outside the range
// moves to the nearer end: 10 becomes 1024.
std::size_t read_limit(const nlohmann::json& args, std::string_view key, std::size_t fallback,
                       std::size_t ceiling = std::numeric_limits<std::size_t>::max()) {
  const nlohmann::json* v = args.is_object() ? base::find_member(args, key) : nullptr;
  if (v == nullptr) return fallback;
  auto n = base::read_u64(*v);
  if (!n) return fallback;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, kMinLimit, ceiling));
}

}  // namespace

// One call: the state of steps from the host check to the result.
struct WebFetchTool::Fetch {
  const WebFetchTool& tool;
  std::uint64_t timeout_ms;
  std::size_t download_limit;
  std::size_t output_limit;
  // One point in time for the whole call, so lookups and redirects share the limit instead of each
  // starting afresh.
  base::SteadyTime deadline;
  // Requested by the watch in execute. Its token goes to the waits for a lookup, a response head
  // and a chunk, so the deadline can end them.
  base::ChildStopSource stop{};

  // True once the time limit has passed (by the clock or through the watch).
  bool timed_out() const { return stop.stop_requested() || tool.options_.clock->now() >= deadline; }
  ToolResult timeout() const {
    return error_result("WF_TIMEOUT",
                        "Request timed out after " + std::to_string(timeout_ms) + "ms");
  }

  // What the transfer of one hop may connect to; empty `addresses` with
  // `checked` false means no check (through a proxy).
  struct Destination {
    std::vector<std::string> addresses{};
    bool checked = false;
    // Set only when the addresses come from a lookup made here and the connection is direct.
    bool pin = false;
  };

  // The lookup on a thread of its own, awaited until the deadline.
  std::optional<base::Result<std::vector<std::string>>> lookup(const std::string& host,
                                                               std::uint16_t port) {
    // Shared ownership, because a lookup that outlasts the deadline still writes its answer here
    // after this function has returned. The thread copies the resolver and host for the same
    // reason.
    auto result = std::make_shared<base::OneShot<base::Result<std::vector<std::string>>>>();
    auto resolver = tool.options_.resolver ? tool.options_.resolver : system_resolver();
    std::jthread thread(
        [result, resolver, host, port] { result->set(resolver->resolve(host, port)); });
    auto status = result->wait_until(*tool.options_.clock, deadline, stop.get_token());
    if (status != base::WaitStatus::Ready) {
      // A jthread joins when destroyed, so leaving it in this scope would wait for the slow lookup
      // and defeat the deadline. The tool keeps it instead, and the mutex guards the list between
      // concurrent calls.
      std::lock_guard guard(tool.lingering_mu_);
      std::erase_if(tool.lingering_, [](std::jthread& t) { return !t.joinable(); });
      tool.lingering_.push_back(std::move(thread));
      return std::nullopt;
    }
    return result->value();
  }

  // The host check of one hop; an error result, or where it may connect.
  base::Result<Destination, ToolResult> check_host(const base::Url& url) {
    Destination dest;
    if (!url.host || url.host->empty()) return dest;  // nothing to check ("file:")
    const std::string host = normalized_host(*url.host);
    if (is_local_hostname(host)) {
      return base::Err(
          error_result("WF_BLOCKED", "Local/private hostname is not allowed: " + host));
    }
    // Through a proxy the peer is the proxy, so it cannot be compared with the host's addresses.
    // The refusals below still apply; only the connect check and the pin are dropped.
    const bool via_proxy = base::proxy_applies(url.href());
    // A bracketed IPv6 host does not parse here and is handled further down.
    if (address_key(host)) {
      if (is_refused_address(host)) {
        return base::Err(error_result("WF_BLOCKED", "Private/reserved IP is not allowed: " + host));
      }
      dest.addresses = {host};
      dest.checked = !via_proxy;
      return dest;
    }
    std::vector<std::string> addresses;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      // An IPv6 literal stands for itself.
      auto key = address_key(host.substr(1, host.size() - 2));
      // For "[::1]", five characters, the substring is the three characters "::1". A literal that
      // does not parse leaves `addresses` empty and ends in the "no address" error.
      char text[INET6_ADDRSTRLEN] = {};
      if (key && inet_ntop(AF_INET6, key->data(), text, sizeof text) != nullptr) {
        addresses.emplace_back(text);
      }
    } else {
      if (timed_out()) return base::Err(timeout());
      auto found = lookup(host, url.port_or_default().value_or(443));
      // An empty optional means the deadline came first; an error inside it means the resolver
      // failed.
      if (!found) return base::Err(timeout());
      if (!*found) {
        return base::Err(
            error_result("WF_BLOCKED", "DNS lookup failed for " + host + ": " + found->error()));
      }
      addresses = std::move(found->value());
      dest.pin = true;
    }
    if (addresses.empty()) {
      return base::Err(
          error_result("WF_BLOCKED", "DNS lookup failed for " + host + ": no address"));
    }
    // One refused address rejects the host even when the others are public, since the connection
    // could go to that one.
    for (const auto& address : addresses) {
      if (is_refused_address(address)) {
        return base::Err(error_result(
            "WF_BLOCKED", "Resolved IP is private/reserved: " + host + " -> " + address));
      }
    }
    dest.addresses = std::move(addresses);
    dest.checked = !via_proxy;
    dest.pin = dest.pin && !via_proxy;
    return dest;
  }

  // max_redirects is 0 so that a redirect comes back to run and its target passes check_host
  // before a connection is made.
  base::HttpRequest request_for(const base::Url& url, const Destination& dest) const {
    base::HttpRequest request{
        .url = url.href(),
        .headers = {{"User-Agent", "tessaron-tools/web-fetch"},
                    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}},
        .method = base::HttpMethod::kGet,
        .max_redirects = 0,
        .connect_to = tool.options_.connect_to,
    };
    if (!dest.checked) return request;
    const int port = url.port_or_default().value_or(0);
    std::vector<std::array<unsigned char, 16>> allowed;
    for (const auto& a : dest.addresses) {
      if (auto key = address_key(a)) allowed.push_back(*key);
    }
    // An override for this host and port leads to another address than the one looked up; the
    // connect check would refuse it if it were not added here.
    for (const auto& c : tool.options_.connect_to) {
      if (ascii_iequals_host(c.host, *url.host) && c.port == port) {
        if (auto key = address_key(c.to_host)) allowed.push_back(*key);
      }
    }
    // Hands over the addresses just checked. A second lookup could return others, which the
    // connect check would then refuse.
    if (dest.pin) request.pins = {{.host = *url.host, .port = port, .addresses = dest.addresses}};
    // Comparing keys makes the spelling of an address irrelevant; text that is no address is
    // refused. `allowed` is copied because the check outlives this function.
    request.connect_check = [allowed](std::string_view ip, int) {
      auto key = address_key(ip);
      return key && std::find(allowed.begin(), allowed.end(), *key) != allowed.end();
    };
    return request;
  }

  static bool ascii_iequals_host(std::string_view a, std::string_view b) {
    return base::ascii_iequals(a, b);
  }

  // Each turn handles one hop and checks its host again, because a redirect can lead from a public
  // host to a private one.
  ToolResult run(base::Url url) {
    int redirects = 0;
    for (;;) {
      auto dest = check_host(url);
      if (!dest) return dest.error();
      if (timed_out()) return timeout();
      base::HttpStream stream = tool.client_.stream(request_for(url, *dest));
      if (auto head = stream.wait_head(stop.get_token()); !head) {
        // A failure that surfaces once the time is up is reported as the timeout, whatever its own
        // message.
        if (head.error().aborted() || timed_out()) return timeout();
        return error_result("WF_NETWORK_ERROR", "Request failed: " + head.error().message);
      }
      const int status = stream.status();
      if (status >= 300 && status <= 399) {
        auto location = stream.headers().first("location");
        if (!location || !visible_ascii(*location)) {
          return error_result("WF_REDIRECT",
                              "Redirect (" + std::to_string(status) + ") without Location header");
        }
        // Counted before the test: the fifth redirect is followed (5 > 5 is false) and the sixth
        // fails, so a call makes at most six requests.
        if (++redirects > kMaxRedirects) {
          return error_result("WF_TOO_MANY_REDIRECTS",
                              "Too many redirects (>" + std::to_string(kMaxRedirects) + ")");
        }
        // Tried as an absolute URL first; a relative value such as "/b" fails that and is resolved
        // against the current hop.
        auto next = base::parse_url(*location);
        if (!next) next = base::parse_url(*location, &url);
        if (!next) {
          return error_result("WF_REDIRECT", "Invalid redirect URL: " + std::string(*location));
        }
        url = std::move(*next);
        continue;  // the response is dropped unread
      }
      return finish(url, stream);
    }
  }

  // The checks that need only headers come before the body is read. The declared length is tested
  // before the status, so an oversized error page reports WF_CONTENT_TOO_LARGE, not its HTTP
  // status.
  ToolResult finish(const base::Url& url, base::HttpStream& stream) {
    // Kept when the header is missing or not plain ASCII; is_supported_text_type then rejects it.
    std::string content_type = "application/octet-stream";
    if (auto type = stream.headers().first("content-type"); type && visible_ascii(*type)) {
      content_type = std::string(*type);
    }
    // "Text/HTML; charset=utf-8" ends up as "text/html". content_type stays whole because
    // decode_body_text looks for the charset in it.
    std::string media = content_type.substr(0, content_type.find(';'));
    media = std::string(base::trim_unicode(media));
    for (char& c : media) c = base::ascii_lower(c);

    std::optional<std::uint64_t> declared_length;
    if (auto length = stream.headers().first("content-length")) {
      std::uint64_t declared = 0;
      // Nineteen digits stay below 2^64 (about 1.8e19), so the sum cannot overflow. A malformed
      // length is ignored; the loop over the chunks still enforces the limit.
      bool ok = !length->empty() && length->size() <= 19;
      for (char c : *length) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) declared_length = declared;
      if (ok && declared > download_limit) {
        return error_result("WF_CONTENT_TOO_LARGE", "Response too large by Content-Length: " +
                                                        size_over_limit(declared, download_limit));
      }
    }
    const int status = stream.status();
    if (status < 200 || status > 299) {
      return error_result("WF_HTTP_ERROR", "HTTP " + std::to_string(status) + " for " + url.href());
    }
    if (!is_supported_text_type(media)) {
      return error_result("WF_UNSUPPORTED_TYPE", "Unsupported content-type: " + media);
    }

    // The buffer grows as a string would, but never past the limit, so it
    // costs at most the limit however large the page.
    std::string body;
    // The length has passed the limit test above, so this asks for at most download_limit.
    if (declared_length) body.reserve(static_cast<std::size_t>(*declared_length));
    for (;;) {
      auto chunk = stream.next_chunk(stop.get_token());
      if (!chunk) {
        if (chunk.error().aborted() || timed_out()) return timeout();
        return error_result("WF_CONTENT_TOO_LARGE", "Stream error: " + chunk.error().message);
      }
      if (!*chunk) break;
      const std::size_t total = body.size() + (*chunk)->size();
      if (total > download_limit) {
        return error_result("WF_CONTENT_TOO_LARGE", "Downloaded content exceeds limit: " +
                                                        size_over_limit(total, download_limit));
      }
      // With capacity 1500000, total 1600000 and limit 2097152, doubling asks for 3000000 and is
      // cut to 2097152. `total` is within the limit here, so the new capacity is enough for the
      // append.
      if (total > body.capacity()) {
        body.reserve(std::min(std::max(total, body.capacity() * 2), download_limit));
      }
      body.append(**chunk);
    }

    const std::size_t downloaded = body.size();
    // A byte-order mark, else the Content-Type charset, else UTF-8.
    std::string text = base::decode_body_text(body, content_type);
    // Swapping with a temporary releases the memory, which clear() need not do, before the HTML
    // conversion allocates more.
    std::string().swap(body);
    if (media == "text/html" || media == "application/xhtml+xml") text = html_to_text(text);
    if (base::trim_unicode(text).empty()) text = "(empty content)";
    // The size shown is that of the body before decoding. The output limit applies to the text,
    // not to these header lines.
    return ToolResult::text(
        "URL: " + url.href() + "\nStatus: " + std::to_string(status) + "\nContent-Type: " + media +
        "\nDownloaded: " + format_size(downloaded) + "\n\n" + truncate_text(text, output_limit));
  }
};

// Created on first use, which the language makes thread-safe. The shared_ptr lets a lookup thread
// hold on to it.
std::shared_ptr<const HostResolver> system_resolver() {
  static const auto resolver = std::make_shared<const SystemResolver>();
  return resolver;
}

// Expects the output of normalized_host. The leading dots keep the suffixes to whole labels:
// "a.localhost" matches, "mylocalhost" does not.
bool is_local_hostname(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal");
}

// Expects a lower-case type without parameters, as finish prepares it. Outside "text/" only exact
// names count, so "application/ld+json" is refused.
bool is_supported_text_type(std::string_view media_type) {
  return media_type.starts_with("text/") || media_type == "application/xml" ||
         media_type == "application/json" || media_type == "application/xhtml+xml" ||
         media_type == "application/javascript" || media_type == "application/x-javascript";
}

// Text that is no IP address, a bracketed one included, also gives false, so false alone does not
// mean a public address. check_host parses a literal with address_key before it asks.
bool is_refused_address(std::string_view address) {
  std::string s(address);
  unsigned char a[16];
  if (inet_pton(AF_INET, s.c_str(), a) == 1) return refused_v4(a);
  if (inet_pton(AF_INET6, s.c_str(), a) == 1) return refused_v6(a);
  return false;
}

// Sizes close together can format alike, which would show the same text on both sides; exact bytes
// are given then, as in "2097153B > 2097152B".
std::string size_over_limit(std::uint64_t size, std::uint64_t limit) {
  std::string shown = format_size(size);
  std::string ceiling = format_size(limit);
  if (shown == ceiling) {
    shown = std::to_string(size) + "B";
    ceiling = std::to_string(limit) + "B";
  }
  return shown + " > " + ceiling;
}

// Equal sizes mean that nothing was cut, so no notice is due. The notice comes on top of `limit`,
// so the result can be longer than it.
std::string truncate_text(std::string_view text, std::size_t limit) {
  std::string_view kept = util::cut_at_line_boundary(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\n\n[Truncated: showing " + format_size(kept.size()) + " of " +
         format_size(text.size()) + "]";
}

// client_ reads options_ because the parameter has been moved from by then, so options_ must be
// declared before client_ in the class.
WebFetchTool::WebFetchTool(WebFetchOptions options)
    : options_(std::move(options)),
      client_(base::HttpClientOptions{.share_dns_cache = false, .ca_file = options_.ca_file}) {}

// Destroying lingering_ joins its threads, so this can wait for lookups that outlived their call.
WebFetchTool::~WebFetchTool() = default;

std::string WebFetchTool::name() const { return "web_fetch"; }

std::string WebFetchTool::description() const {
  return "Fetch a web page via HTTP GET and return its text content. HTML pages are "
         "automatically converted to plain text. Download limit: 2MB, output limit: 50KB.";
}

nlohmann::json WebFetchTool::parameters() const {
  return {
      {"type", "object"},
      {"required", {"url"}},
      {"properties",
       {
           {"url", {{"type", "string"}, {"description", "The HTTP or HTTPS URL to fetch"}}},
           {"timeout_ms",
            {{"type", "number"},
             {"description", "Request timeout in milliseconds (default: 30000)"}}},
           {"max_download_bytes",
            {{"type", "number"}, {"description", "Maximum bytes to download (default: 2097152)"}}},
           {"max_output_bytes",
            {{"type", "number"},
             {"description", "Maximum bytes of text returned (default: 51200)"}}},
       }},
  };
}

std::optional<std::string> WebFetchTool::prompt_snippet() const {
  return "Use web_fetch to retrieve content from URLs. Returns text content only (HTML is "
         "converted to plain text).";
}

std::optional<std::vector<std::string>> WebFetchTool::prompt_guidelines() const {
  return std::vector<std::string>{
      "Only use web_fetch for http:// and https:// URLs",
      "The tool converts HTML to plain text automatically",
      "Large pages will be truncated; consider fetching specific API endpoints when possible",
      "Timeout defaults to 30 seconds; increase for slow endpoints",
  };
}

ToolResult WebFetchTool::execute(const nlohmann::json& arguments, const ToolContext&) const {
  const nlohmann::json* url_arg =
      arguments.is_object() ? base::find_member(arguments, "url") : nullptr;
  if (url_arg == nullptr || !url_arg->is_string()) {
    return error_result("WF_INVALID_URL", "Missing required parameter: url");
  }
  auto url = base::parse_url(url_arg->get_ref<const std::string&>());
  if (!url) return error_result("WF_INVALID_URL", "Invalid URL: " + url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return error_result("WF_INVALID_URL", "Unsupported URL scheme: " + url->scheme);
  }

  // A value that read_u64 rejects leaves the default, and a larger one is cut to
  // kMaxWebFetchTimeoutMs. Unlike the byte limits there is no lower bound: 0 stays 0.
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  if (const auto* t =
          arguments.is_object() ? base::find_member(arguments, "timeout_ms") : nullptr) {
    if (auto n = base::read_u64(*t)) timeout_ms = std::min(*n, kMaxWebFetchTimeoutMs);
  }
  const base::Duration limit = std::chrono::milliseconds(timeout_ms);

  Fetch fetch{.tool = *this,
              .timeout_ms = timeout_ms,
              .download_limit = read_limit(arguments, "max_download_bytes", kDefaultDownload,
                                           kMaxWebFetchDownloadBytes),
              .output_limit = read_limit(arguments, "max_output_bytes", kDefaultOutput),
              .deadline = base::deadline_after(*options_.clock, limit)};
  // Built after `fetch` and so destroyed before it, which keeps the stop source alive for as long
  // as the watch may use it.
  base::DeadlineWatch watch(*options_.clock, limit, fetch.stop.source());
  try {
    return fetch.run(std::move(*url));
  } catch (const std::exception& e) {
    return error_result("WF_NETWORK_ERROR", std::string("Request failed: ") + e.what());
  }
}

}  // namespace tessaron::tools::web
