/*
 * Decides from the process environment whether a request URL would go through a proxy. The URL's
 * scheme picks which variables are read, the first non-empty one settles that a proxy is
 * configured, and the exclusion list can then still rule it out. Each list entry is tried as an
 * exact name, as an address or CIDR range, and as a parent domain. Nothing is cached between
 * calls.
 */
#include "base/proxy_env.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "base/url.h"

namespace tessaron::base {
namespace {

// An empty variable counts as unset, so the caller's lookup falls through to the next name.
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// `address` as 16 bytes (IPv4 mapped into IPv6) and the prefix offset of its
// family (96 bits for IPv4), or false.
bool address_bytes(const std::string& text, unsigned char (&out)[16], int& offset) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xFF;
    std::memcpy(out + 12, &v4, 4);
    offset = 96;
    return true;
  }
  offset = 0;
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool in_range(const std::string& host, std::string_view entry) {
  std::string address(entry);
  int bits = -1;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    address = std::string(entry.substr(0, slash));
    bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
  }
  unsigned char a[16];
  unsigned char b[16];
  int offset_a = 0;
  int offset_b = 0;
  // A host that is a name fails to parse and matches no range. Differing offsets keep IPv4 and
  // IPv6 apart, even where the mapped bytes are equal.
  if (!address_bytes(host, a, offset_a) || !address_bytes(address, b, offset_b) ||
      offset_a != offset_b) {
    return false;
  }
  int total = bits < 0 ? 128 : std::min(128, offset_b + bits);
  for (int i = 0; i < total; ++i) {
    int byte = i / 8;
    int mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

bool excluded(std::string host, std::string_view list) {
  // inet_pton takes no brackets, so an IPv6 literal must lose them before in_range.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = list.substr(start, comma - start);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // Advanced before the `continue` below, or an empty entry would loop forever. After the last
    // entry this is size + 1, which ends the loop.
    start = comma + 1;
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (ascii_iequals(host, entry) || in_range(host, entry)) return true;
    // For "example.com", "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches;
    // "badexample.com" has 'd' at 2 and does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        ascii_iequals(std::string_view(host).substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool proxy_applies(std::string_view url_text) {
  auto url = parse_url(url_text);
  if (!url || !url->host) return false;
  const char* proxy = nullptr;
  if (url->scheme == "https") {
    proxy = env_nonempty("HTTPS_PROXY");
    if (proxy == nullptr) proxy = env_nonempty("https_proxy");
  } else if (url->scheme == "http") {
    if (std::getenv("REQUEST_METHOD") == nullptr) proxy = env_nonempty("HTTP_PROXY");
    if (proxy == nullptr) proxy = env_nonempty("http_proxy");
  }
  if (proxy == nullptr) proxy = env_nonempty("ALL_PROXY");
  if (proxy == nullptr) proxy = env_nonempty("all_proxy");
  if (proxy == nullptr) return false;
  const char* no_proxy = env_nonempty("NO_PROXY");
  if (no_proxy == nullptr) no_proxy = env_nonempty("no_proxy");
  return no_proxy == nullptr || !excluded(*url->host, no_proxy);
}

}  // namespace tessaron::base
