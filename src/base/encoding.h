#pragma once

// Character encodings as browsers read them (the WHATWG Encoding Standard):
// the table of labels, decoding to UTF-8 through ICU, and the decoding of an
// HTTP body by its byte-order mark and Content-Type. Pure functions,
// thread-safe, never throw (apart from std::bad_alloc).

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::base {

// The encoding that `label` names, by the Standard's label table: ASCII white
// space around the label is ignored, and ASCII case. Returns the encoding's
// name as the Standard writes it ("UTF-8", "windows-1252", "UTF-16LE", "GBK",
// "Shift_JIS", "replacement", ...): "latin1" and "us-ascii" give
// "windows-1252", "utf-16" gives "UTF-16LE". nullopt for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes `bytes` in `encoding` (a name given by `encoding_for_label`) to
// UTF-8. A byte-order mark is not looked at: it is decoded like any other
// bytes. Malformed or unmapped input becomes U+FFFD; "replacement" gives one
// U+FFFD for any non-empty input. An unknown name decodes as UTF-8.
std::string decode_as(std::string_view bytes, std::string_view encoding);

// Decodes a response body as text the way a browser reads a text resource: a
// leading byte-order mark (UTF-8, UTF-16LE, UTF-16BE) chooses the encoding
// and is removed; otherwise the `charset` parameter of `content_type` does,
// through the label table; UTF-8 when there is none or the label is unknown.
// Malformed sequences become U+FFFD. Never fails.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace tessaron::base
