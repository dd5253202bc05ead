#pragma once

// The header fields of a model request, keyed by case-insensitive name.
//
//   HeaderMap headers;
//   headers.put("content-type", "application/json");
//   headers.put("Content-Type", "text/plain");   // replaces the first, in place
//   std::vector<base::HttpHeader> fields = std::move(headers).take();

#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace tessaron::ai {

// True when `name` is a non-empty HTTP token (letters, digits and
// !#$%&'*+-.^_`|~).
bool is_http_header_name(std::string_view name);

// True when no byte of `value` is a control byte other than tab: every byte
// is a tab or from 32 up, except 127. Bytes from 128 up pass.
bool is_http_header_value(std::string_view value);

// Insertion-ordered fields; names are kept in lower case.
class HeaderMap {
 public:
  // Inserts the field when `name` is an HTTP token and `value` passes the
  // byte rule; a field of the same name in any letter case is replaced in
  // place. Returns false, changing nothing, for an invalid name or value.
  bool put(std::string_view name, std::string_view value);

  // The fields, in insertion order.
  const std::vector<base::HttpHeader>& fields() const { return fields_; }
  std::vector<base::HttpHeader> take() && { return std::move(fields_); }

 private:
  std::vector<base::HttpHeader> fields_;
};

}  // namespace tessaron::ai
