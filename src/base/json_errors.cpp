/*
 * Builds the texts that report JSON data unfit for a record, and reads scalars from parsed values
 * with those texts as their errors. A reader tests the value's stored kind before extracting it;
 * on a mismatch the value is put into words by describe_value, wrapped by invalid_type_of and
 * returned as an Err. The integer readers share one template, which tells a wrong kind from a
 * number out of range. No state is kept between calls, so they may come in any order.
 */
#include "base/json_errors.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tessaron::base {
namespace {

void append_quoted_name(std::string& out, std::string_view name) {
  out += '`';
  out += name;
  out += '`';
}

}  // namespace

std::string missing_field(std::string_view name) {
  std::string out = "missing field ";
  append_quoted_name(out, name);
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field ";
  append_quoted_name(out, name);
  return out;
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string out = "unknown variant ";
  append_quoted_name(out, value);
  switch (expected.size()) {
    case 0:
      out += ", there are no variants";
      return out;
    case 1:
      out += ", expected ";
      append_quoted_name(out, expected[0]);
      return out;
    case 2:
      out += ", expected ";
      append_quoted_name(out, expected[0]);
      out += " or ";
      append_quoted_name(out, expected[1]);
      return out;
    default:
      out += ", expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted_name(out, expected[i]);
      }
      return out;
  }
}

// The span only borrows the list's array, which lives until the call ends; the returned string
// holds its own copies.
std::string unknown_variant(std::string_view value,
                            std::initializer_list<std::string_view> expected) {
  return unknown_variant(value,
                         std::span<const std::string_view>(expected.begin(), expected.size()));
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid type: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid value: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string at_position(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_float(double value) {
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which fits well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  // A whole number comes out bare, so 1.0 gives "1" and becomes "1.0", which keeps it distinct
  // from an integer in the message; "1.5" and "1e+30" already show their kind.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

// Invalid UTF-8 becomes the replacement character, since dump's default strict handler would throw
// on it; valid non-ASCII text stays unescaped.
std::string describe_string(std::string_view value) {
  // A JSON string literal: the same escaping as the writer uses.
  return "string " + nlohmann::json(std::string(value))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Kept apart from the signed case because values above the int64 maximum do not fit there.
    case T::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float:
      return describe_float(value.get<double>());
    case T::string:
      return describe_string(value.get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
    case T::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type_of(const nlohmann::json& value, std::string_view expected) {
  return invalid_type(describe_value(value), expected);
}

Result<std::string> read_string(const nlohmann::json& value) {
  // Checked first because get throws when the stored kind is not a string.
  if (!value.is_string()) return Err(invalid_type_of(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return Err(invalid_type_of(value, "a boolean"));
  return value.get<bool>();
}

namespace {

// Integer fields accept JSON integers only; a float (also one beyond 64 bits,
// which the reader keeps as a float) is a type error, an integer outside the
// field's range a value error.
template <class Int>
Result<Int> read_integer(const nlohmann::json& value, std::string_view expected) {
  // Must come before the signed test: is_number_integer is also true for unsigned values, and
  // reading 18446744073709551615 as int64 would give -1.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // For u32, 4294967296 exceeds 4294967295 and yields "invalid value: integer `4294967296`,
    // expected u32"; for u64 the test cannot be true.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return Err(invalid_value(describe_value(value), expected));
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // Refused before the cast below, which would wrap -1 to 18446744073709551615.
      if (v < 0) return Err(invalid_value(describe_value(value), expected));
      if (static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())
        return Err(invalid_value(describe_value(value), expected));
    } else {
      // Both limits widen to int64, so -2147483649 fails for i32, while for i64 neither side can
      // be true.
      if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
        return Err(invalid_value(describe_value(value), expected));
    }
    return static_cast<Int>(v);
  }
  // Floats end here even when whole: 1.0 gives "invalid type: floating point `1.0`, expected u32".
  return Err(invalid_type_of(value, expected));
}

}  // namespace

Result<std::uint32_t> read_u32(const nlohmann::json& value) {
  return read_integer<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_u64(const nlohmann::json& value) {
  return read_integer<std::uint64_t>(value, "u64");
}
Result<std::int32_t> read_i32(const nlohmann::json& value) {
  return read_integer<std::int32_t>(value, "i32");
}
Result<std::int64_t> read_i64(const nlohmann::json& value) {
  return read_integer<std::int64_t>(value, "i64");
}

Result<double> read_f64(const nlohmann::json& value) {
  // Integers pass too, so 7 reads as 7.0; those beyond 2^53 may be rounded to the nearest double.
  if (!value.is_number()) return Err(invalid_type_of(value, "f64"));
  return value.get<double>();
}

// The pointer refers into the object and is good only while that member exists. With
// null_is_absent unset, a null member is returned as found, and a scalar reader then reports it as
// "invalid type: null".
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key,
                                  bool null_is_absent) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (null_is_absent && it->is_null()) return nullptr;
  return &*it;
}

}  // namespace tessaron::base
