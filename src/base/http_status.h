#pragma once

// Standard reason phrases of HTTP status codes, from our own table: RFC 9110's
// names, and the IANA registry's for codes that other RFCs define (102, 103,
// 207, 208, 226, 428, 429, 431, 451, 506-511, ...). Codes without a
// registered meaning have none; 306 (unused) and 418 are among them.

#include <optional>
#include <string_view>

namespace tessaron::base {

// "Not Found" for 404, "Too Many Requests" for 429; nullopt for a code
// without a standard phrase.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace tessaron::base
