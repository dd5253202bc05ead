#pragma once

// The message texts with which every record reader of the system reports a
// failure, in one style:
//
//   missing field `method`
//   duplicate field `id`
//   unknown variant `x`, expected `user` or `assistant`
//   unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid type: integer `7`, expected a string
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct ImageSource with 4 elements
//
// plus small readers of scalar fields from a generic value that use them.
// Nothing here throws.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaron::base {

// "missing field `name`"
std::string missing_field(std::string_view name);
// "duplicate field `name`"
std::string duplicate_field(std::string_view name);
// "unknown variant `value`, expected ..." naming every accepted string in
// declaration order: two joined by " or ", three or more after "one of "
// separated by ", ", one as "expected `a`", none as "there are no variants".
std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view value,
                            std::initializer_list<std::string_view> expected);
// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// " at line L column C", appended where a reader reports a position.
std::string at_position(std::size_t line, std::size_t column);

// A text nested deeper than its reader takes.
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// How a value of the wrong kind is described inside "invalid type: ":
// "null", "boolean `true`", "integer `7`", "integer `-1`",
// "floating point `1.5`", "string \"abc\"" (escaped like a JSON string),
// "sequence", "map".
std::string describe_value(const nlohmann::json& value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);

// "invalid type: <describe_value(value)>, expected <expected>"
std::string invalid_type_of(const nlohmann::json& value, std::string_view expected);

// Scalar readers over a generic value. Each fails with the type or range
// message above; `expected` texts are "a string", "a boolean", "u32", "u64",
// "i32", "i64", "f64".
Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::uint64_t> read_u64(const nlohmann::json& value);
Result<std::int32_t> read_i32(const nlohmann::json& value);
Result<std::int64_t> read_i64(const nlohmann::json& value);
Result<double> read_f64(const nlohmann::json& value);

// The member `key` of `object`, or nullptr when it is missing. A member whose
// value is null counts as missing when `null_is_absent` is set (the rule for
// optional fields). `object` must be an object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key,
                                  bool null_is_absent = false);

}  // namespace tessaron::base
