#pragma once

// URLs as browsers read them: the URL Standard's basic parser (every scheme,
// relative resolution against a base, hosts through IDNA and the IPv4 number
// forms), the `href` serialisation, and the application/x-www-form-urlencoded
// parser. Pure functions; thread-safe; never throw (apart from
// std::bad_alloc).
//
//   auto u = base::parse_url("HTTP://Example.COM:80/a/../b?q#f");
//   u->href()   // "http://example.com/b?q#f"
//   auto r = base::parse_url("../x", &*u);   // "http://example.com/x"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessaron::base {

struct Url {
  std::string scheme{};  // lower case, without the ":"
  std::string username{};
  std::string password{};
  // The serialised host: a domain, a dotted-decimal IPv4 address, an IPv6
  // address in brackets, an opaque host, or empty ("file:///x"); absent for
  // URLs without an authority ("mailto:x", "a:/b").
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};  // absent when it is the scheme's default
  std::vector<std::string> path{};      // segments, when the path is not opaque
  std::optional<std::string> opaque_path{};
  std::optional<std::string> query{};     // without the "?"
  std::optional<std::string> fragment{};  // without the "#"

  // http, https, ws, wss, ftp and file.
  bool special() const;
  // The port, or the scheme's default one (nullopt when it has none).
  std::optional<std::uint16_t> port_or_default() const;
  // The path as serialised ("/a/b", "" for an empty list, or the opaque path).
  std::string path_text() const;
  // The whole URL as serialised (with the fragment).
  std::string href() const;
};

// Parses `input` as an absolute URL, or relative to `base` when one is given.
// Leading and trailing C0 controls and spaces are ignored, and tabs and line
// feeds anywhere. Fails with a short description such as "relative URL
// without a base", "invalid port number", "invalid IPv4 address", "invalid
// IPv6 address", "invalid domain character", "invalid international domain
// name" or "empty host".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The scheme's default port (80 for http and ws, 443 for https and wss, 21
// for ftp), or nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Name/value pairs of an application/x-www-form-urlencoded text: split at
// "&" (empty pieces skipped), each at its first "=", "+" read as a space,
// then percent-decoded and read as UTF-8 (ill-formed bytes become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Bytes of `input` with every "%XX" (two hexadecimal digits) replaced by its
// byte; other "%" signs stay.
std::string percent_decode(std::string_view input);

}  // namespace tessaron::base
