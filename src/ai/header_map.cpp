/*
 * Checks header names and values byte by byte and keeps the accepted fields in a flat vector, with
 * names lower-cased so that a plain string comparison finds a repeat.
 */
#include "ai/header_map.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace tessaron::ai {
namespace {

bool is_token_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_http_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_byte(static_cast<unsigned char>(c));
  });
}

bool is_http_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte from 128 up would be negative and fail c >= 32 without this
    // cast.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

bool HeaderMap::put(std::string_view name, std::string_view value) {
  if (!is_http_header_name(name) || !is_http_header_value(value)) return false;
  std::string key = base::ascii_lower(name);
  // Overwriting the match keeps the field's position and the names unique.
  for (base::HttpHeader& field : fields_) {
    if (field.name == key) {
      field.value = std::string(value);
      return true;
    }
  }
  fields_.push_back({std::move(key), std::string(value)});
  return true;
}

}  // namespace tessaron::ai
