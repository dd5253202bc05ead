#pragma once

// Plain text out of HTML for the web tools: a whole page for the fetch tool,
// and the one-line titles and snippets of the search tool. Pure functions of
// their arguments; the patterns are compiled once per process. Thread-safe;
// never throw (apart from std::bad_alloc). Inputs are UTF-8 text.

#include <string>
#include <string_view>

namespace tessaron::tools::web {

// A page as plain text: script, style and noscript blocks and comments
// dropped, <br> and the ends of block elements (p, div, li, tr, h1-h6,
// section, article) as line feeds, every other tag a space, character
// references decoded (see decode_html_entities), white space collapsed line
// by line with at most one blank line in a row, trimmed.
std::string html_to_text(std::string_view html);

// Every tag ("<" ... ">") replaced by a space, then references decoded.
// White space is left as it comes out.
std::string clean_html_text(std::string_view html);

// The words of `text` (split at runs of Unicode white space) joined by single
// spaces.
std::string normalize_line(std::string_view text);

// "&nbsp;" (as a plain space), "&amp;", "&lt;", "&gt;", "&quot;", "&#39;" and
// "&apos;", replaced one after the other in that order; then decimal
// ("&#65;") and hexadecimal ("&#x42;", lower-case x) references: a Unicode
// scalar value becomes its character, anything else (a surrogate, a value
// above U+10FFFF or beyond 32 bits, non-ASCII digits) is removed. Other
// references stay as written.
std::string decode_html_entities(std::string_view text);

// `text` as a query value: ASCII letters, digits and "-._~" stay, a space
// becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string urlencoding_encode(std::string_view text);

}  // namespace tessaron::tools::web
