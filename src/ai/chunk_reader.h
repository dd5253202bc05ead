#pragma once

// Reading stream records from the strict JSON tree, shared by the
// chat-completions and Gemini chunk readers. Every error message these
// return already ends with " at line L column C".
//
//   OpenAIUsage usage;
//   auto read = read_record(value, kUsageShape, [&](std::size_t field, JsonValue v) {
//     return field == 0 ? assign(usage.prompt_tokens, optional_u32(v))
//                       : assign(usage.completion_tokens, optional_u32(v));
//   });

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_errors.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace tessaron::ai {

// The declared members of one record, in declaration order.
template <std::size_t N>
struct RecordShape {
  std::string_view name;  // e.g. "struct GeminiPart"
  std::array<std::string_view, N> members;
  // Members that must be present; the others are optional.
  std::array<bool, N> required{};
  // Also accept the record as a JSON array of its members' values in
  // declaration order: missing trailing optional members are absent; a
  // missing required one fails with "invalid length n, expected struct X
  // with N elements"; surplus elements fail with "invalid length n, expected
  // fewer elements in array".
  bool positional = false;
};

// A text, or nullopt for null.
base::Result<std::optional<std::string>> optional_string(base::JsonValue value);
// A text; null is a type error.
base::Result<std::string> required_string(base::JsonValue value);
// An integer from 0 to 4294967295, or nullopt for null.
base::Result<std::optional<std::uint32_t>> optional_u32(base::JsonValue value);
// An integer from 0 to 4294967295.
base::Result<std::uint32_t> required_u32(base::JsonValue value);

// Stores the value of `read` in `target`, or passes its error on.
template <class T, class R>
base::Result<void> assign(T& target, R&& read) {
  if (!read) return base::Err(std::move(read).error());
  target = std::move(*read);
  return {};
}

// Reads the members of the record `value` (an object, or an array when the
// shape allows it) in text order: `field(index, value)` for each declared
// member, returning Result<void>; undeclared members are skipped. A declared
// member given twice fails with "duplicate field `x`", a missing required
// one with "missing field `x`", any other value with "invalid type: ...,
// expected struct X".
template <std::size_t N, class Field>
base::Result<void> read_record(base::JsonValue value, const RecordShape<N>& shape, Field field) {
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const base::JsonMember& m : value.members()) {
      std::size_t i = 0;
      while (i < N && shape.members[i] != m.key) ++i;
      if (i == N) continue;
      if (seen[i]) return base::Err(m.located(base::duplicate_field(m.key)));
      seen[i] = true;
      if (auto read = field(i, m.value); !read) return read;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (shape.required[i] && !seen[i]) {
        return base::Err(value.located_at_end(base::missing_field(shape.members[i])));
      }
    }
    return {};
  }
  if (value.is_array() && shape.positional) {
    std::size_t i = 0;
    for (const base::JsonValue element : value.elements()) {
      if (i == N) {
        return base::Err(
            value.located_at_end(base::invalid_length(value.size(), "fewer elements in array")));
      }
      if (auto read = field(i, element); !read) return read;
      ++i;
    }
    for (; i < N; ++i) {
      if (shape.required[i]) {
        return base::Err(value.located_at_end(base::invalid_length(
            value.size(), std::string(shape.name) + " with " + std::to_string(N) + " elements")));
      }
    }
    return {};
  }
  return base::Err(value.located(base::invalid_type(value.describe(), shape.name)));
}

// Reads `value` with `read`, or nullopt for null.
template <class Record, class Read>
base::Result<std::optional<Record>> optional_record(base::JsonValue value, Read read) {
  if (value.is_null()) return std::optional<Record>();
  auto record = read(value);
  if (!record) return base::Err(std::move(record).error());
  return std::optional<Record>(std::move(*record));
}

// Reads a JSON array (not null) with `read` for each element.
template <class Record, class Read>
base::Result<std::vector<Record>> read_list(base::JsonValue value, Read read) {
  if (!value.is_array()) {
    return base::Err(value.located(base::invalid_type(value.describe(), "a sequence")));
  }
  std::vector<Record> out;
  for (const base::JsonValue element : value.elements()) {
    auto record = read(element);
    if (!record) return base::Err(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Reads a JSON array with `read` for each element, or nullopt for null.
template <class Record, class Read>
base::Result<std::optional<std::vector<Record>>> optional_list(base::JsonValue value, Read read) {
  if (value.is_null()) return std::optional<std::vector<Record>>();
  auto list = read_list<Record>(value, read);
  if (!list) return base::Err(std::move(list).error());
  return std::optional<std::vector<Record>>(std::move(*list));
}

}  // namespace tessaron::ai
