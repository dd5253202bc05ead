#pragma once

// Keeping a secret (a bearer token, an API key) out of texts that reach an
// error message or a log line: a peer's answer may echo what it was sent.
// Pure, thread-safe; never throws (apart from std::bad_alloc).

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron::base {

// What stands in the place of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of `secret` replaced by kRedacted, found left
// to right without overlaps. An empty secret changes nothing. Linear in the
// text's length.
std::string redact_secret(std::string_view text, std::string_view secret);

// The first `max_chars` code points of redact_secret(text, secret) (a
// replacement counts as its ten characters and may be cut short), reading
// only as far into `text` as that takes. So an excerpt never ends in the
// first part of a secret that was cut off. Ill-formed bytes count as one
// character each and are kept.
std::string redacted_prefix(std::string_view text, std::string_view secret, std::size_t max_chars);

}  // namespace tessaron::base
