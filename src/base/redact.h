#pragma once

// Keeping a secret (a bearer token, an API key) out of texts that reach an
// error message or a log line: a peer's answer may echo what it was sent,
// and it may echo it encoded. Pure, thread-safe; never throws (apart from
// std::bad_alloc).
//
// The forms searched for, each character of the secret written either way:
//  - as given;
//  - JSON-escaped: `\/`, `\"`, `\\`, `\b` `\f` `\n` `\r` `\t`, and `\uXXXX`
//    in either letter case (a surrogate pair for a character beyond U+FFFF),
//    so "tok3n\/With+Slash==" and "tok\u0033n/With\u002BSlash==" are found;
//  - percent-encoded: `%XX` in either letter case for any byte, so
//    "tok3n%2FWith%2BSlash%3D%3D", "tok3n%2fWith+Slash%3d%3d" are found;
//  - both at once (a percent-encoded URL written into JSON).
// Escapes are read once: the percent-encoding of a JSON escape is not.
// A "+" is not read as a blank (no token holds one).
//
// Redact only the parts of a text that came from outside (a body, a peer's
// or a library's description, a URL), never the system's own words around
// them: a short secret can stand inside any word.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron::base {

// What stands in the place of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of `secret`, in any of the forms above,
// replaced by kRedacted. Each form is searched left to right without
// overlaps; where occurrences of different forms overlap, their union is
// replaced once. An empty secret changes nothing. Linear in the text's
// length; takes memory in proportion to the secret and the occurrences.
std::string redact_secret(std::string_view text, std::string_view secret);

// The first `max_chars` code points of redact_secret(text, secret) (a
// replacement counts as its ten characters and may be cut short), reading
// only as far into `text` as that takes. So an excerpt never ends in the
// first part of a secret that was cut off. Ill-formed bytes count as one
// character each and are kept.
std::string redacted_prefix(std::string_view text, std::string_view secret, std::size_t max_chars);

}  // namespace tessaron::base
