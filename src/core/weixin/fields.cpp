/*
 * Reads single typed values out of a JSON object. The text readers share one path: look the key
 * up, check its kind, trim, then copy what is left into a string of their own. The integer readers
 * look the key up the same way and convert the number only when it fits the requested type.
 */
#include "core/weixin/fields.h"

#include <limits>

#include "base/text.h"

namespace tessaron::core::weixin {
namespace {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed text under `key`, empty when it is missing, not a string or
// blank.
std::string_view trimmed_text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  // The view points into the string held by `object`, so it lasts only while that value lives
  // unchanged; the readers below copy it before they return.
  return base::trim_unicode(value->get_ref<const std::string&>());
}

}  // namespace

std::string string_field(const nlohmann::json& object, std::string_view key) {
  return std::string(trimmed_text(object, key));
}

std::optional<std::string> optional_string_field(const nlohmann::json& object,
                                                 std::string_view key) {
  std::string_view text = trimmed_text(object, key);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string trimmed_url_field(const nlohmann::json& object, std::string_view key,
                              std::string_view fallback) {
  std::string_view text = trimmed_text(object, key);
  // Returned before the slash loop, so a fallback that ends in "/" keeps it.
  if (text.empty()) return std::string(fallback);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::int64_t> as_i64(const nlohmann::json& value) {
  // Unsigned comes first because is_number_integer is also true for unsigned values:
  // 9223372036854775808 would otherwise reach the signed get and turn negative.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Reached by integers stored as signed, as a C++ int is: 5 gives 5, and -1 gives nullopt instead
  // of 18446744073709551615.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> i64_field(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value == nullptr ? std::nullopt : as_i64(*value);
}

std::optional<std::uint64_t> u64_field(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value == nullptr ? std::nullopt : as_u64(*value);
}

}  // namespace tessaron::core::weixin
