/*
 * Reads single JSON values as strings or 32-bit counts; the optional forms turn null into an empty
 * optional and hand other values to the required forms, so a wrong type fails alike in both.
 */
#include "ai/chunk_reader.h"

namespace tessaron::ai {

base::Result<std::string> required_string(base::JsonValue value) {
  if (!value.is_string()) {
    return base::Err(value.located(base::invalid_type(value.describe(), "a string")));
  }
  return std::string(value.as_string());
}

base::Result<std::optional<std::string>> optional_string(base::JsonValue value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = required_string(value);
  // The error already carries its position from required_string, so it is passed on unchanged.
  if (!text) return base::Err(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::uint32_t> required_u32(base::JsonValue value) {
  auto n = base::read_u32(value);
  if (!n) return base::Err(value.located(n.error()));
  return *n;
}

base::Result<std::optional<std::uint32_t>> optional_u32(base::JsonValue value) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  auto n = required_u32(value);
  if (!n) return base::Err(std::move(n).error());
  return std::optional<std::uint32_t>(*n);
}

}  // namespace tessaron::ai
