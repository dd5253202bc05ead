#pragma once

// The web_fetch tool: one GET of an http or https URL, with every hop's host
// checked (no local names, no private or reserved addresses, the addresses
// that passed pinned for the transfer), redirects followed here (at most 5),
// text-like content types only, the body read up to a byte limit and decoded
// by its byte-order mark or Content-Type charset (UTF-8 when there is none or
// the label is unknown), HTML turned into text, the text cut to an output
// limit under a short header; the whole call runs under a time limit. The
// byte and time limits are the call's own up to a ceiling. Failures
// are error results "CODE: message" (WF_INVALID_URL, WF_BLOCKED,
// WF_NETWORK_ERROR, WF_REDIRECT, WF_TOO_MANY_REDIRECTS, WF_CONTENT_TOO_LARGE,
// WF_HTTP_ERROR, WF_UNSUPPORTED_TYPE, WF_TIMEOUT).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/result.h"
#include "tools/tool.h"

namespace tessaron::tools::web {

// The most a call may ask for, whatever its arguments say: a larger
// `max_download_bytes` or `timeout_ms` counts as this. The body is held
// whole (and once more as text), so the download ceiling bounds a call's
// memory; the time ceiling is web_search's.
inline constexpr std::size_t kMaxWebFetchDownloadBytes = std::size_t{8} << 20;
inline constexpr std::uint64_t kMaxWebFetchTimeoutMs = 120000;

// Name lookups, a seam for tests.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of `host` (IPv4 or IPv6 text as inet_ntop writes it) in the
  // order found, or the resolver's description of the failure. Blocks; may
  // be called from several threads at once.
  virtual base::Result<std::vector<std::string>> resolve(const std::string& host,
                                                         std::uint16_t port) const = 0;
};

// getaddrinfo.
std::shared_ptr<const HostResolver> system_resolver();

struct WebFetchOptions {
  const base::Clock* clock = &base::real_clock();
  std::shared_ptr<const HostResolver> resolver{};  // null: system_resolver()
  std::string ca_file{};                           // see base::HttpClientOptions
  // Test-only: connections for a host and port go elsewhere, after the host
  // checks; the connect check accepts the target address for that host.
  std::vector<base::HttpConnectTo> connect_to{};
};

class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(WebFetchOptions options = {});
  ~WebFetchTool() override;

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  std::optional<std::string> prompt_snippet() const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

  struct Fetch;  // one call's state (implementation detail)

 private:
  WebFetchOptions options_;
  base::HttpClient client_;
  // Name lookups that outlived their call's time limit; joined on destruction.
  mutable std::mutex lingering_mu_;
  mutable std::vector<std::jthread> lingering_;
  friend struct Fetch;
};

// True for "localhost" and names ending in ".localhost", ".local" or
// ".internal" (`host` already trimmed, without trailing dots, lower-cased).
bool is_local_hostname(std::string_view host);

// True for "text/..." and the XML, JSON, XHTML and JavaScript types.
bool is_supported_text_type(std::string_view media_type);

// True when `address` (IPv4 or IPv6 text) is one web_fetch refuses: private,
// loopback, link-local, shared, multicast, reserved or unspecified, also when
// embedded in an IPv4-mapped, IPv4-compatible, NAT64 or 6to4 IPv6 address.
// False for text that is no address.
bool is_refused_address(std::string_view address);

// The text cut to `limit` bytes (see util::cut_at_line_boundary) with the
// note "[Truncated: showing {kept} of {total}]" after a blank line.
std::string truncate_text(std::string_view text, std::size_t limit);

// "{size} > {limit}", both through util::format_size, or both in bytes
// ("{n}B") when they would read the same ("8.0MB > 8.0MB" says nothing), for
// the messages of a body past the download limit.
std::string size_over_limit(std::uint64_t size, std::uint64_t limit);

}  // namespace tessaron::tools::web
