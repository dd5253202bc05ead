#pragma once

// A fixed table of values and their texts, read both ways: the to-text and
// from-text functions of this module's enumerations, and the characters of
// Chinese numerals and weekdays.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tessaron::temporal {

template <class E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`; empty when the table lacks it.
template <class E, std::size_t N>
std::string_view name_of(const NameTable<E, N>& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return {};
}

// The value whose text is exactly `text`, or none.
template <class E, std::size_t N>
std::optional<E> value_of(const NameTable<E, N>& table, std::string_view text) {
  for (const auto& [v, name] : table) {
    if (name == text) return v;
  }
  return std::nullopt;
}

}  // namespace tessaron::temporal
