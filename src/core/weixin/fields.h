#pragma once

// Field readers for the JSON that the WeChat channel receives from its host
// and from the gateway. Texts are trimmed of Unicode white space and a
// missing, non-string or blank value reads as empty (or absent); integers
// count only when the JSON value is an integer (1.0, 1e2 and "1" are not).
// Every reader accepts any value as `object`: a non-object has no fields.
// Pure, thread-safe, never throw (apart from std::bad_alloc).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::core::weixin {

// The value under `key` when it is a string that is not blank, trimmed;
// otherwise "".
std::string string_field(const nlohmann::json& object, std::string_view key);

// As string_field, but nullopt instead of "".
std::optional<std::string> optional_string_field(const nlohmann::json& object,
                                                 std::string_view key);

// The value under `key` when it is a string that is not blank: trimmed, then
// every trailing "/" removed (so " // " gives ""). Otherwise a copy of
// `fallback`.
std::string trimmed_url_field(const nlohmann::json& object, std::string_view key,
                              std::string_view fallback);

// `value` when it is a JSON integer within the signed 64-bit range; nullopt
// for anything else (a fraction, a string, an integer above the range).
std::optional<std::int64_t> as_i64(const nlohmann::json& value);
// `value` when it is a non-negative JSON integer within the unsigned 64-bit
// range; nullopt for anything else.
std::optional<std::uint64_t> as_u64(const nlohmann::json& value);

// as_i64 / as_u64 of the value under `key`; nullopt when it is missing.
std::optional<std::int64_t> i64_field(const nlohmann::json& object, std::string_view key);
std::optional<std::uint64_t> u64_field(const nlohmann::json& object, std::string_view key);

}  // namespace tessaron::core::weixin
