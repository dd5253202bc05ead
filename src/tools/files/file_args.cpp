/*
 * Reads call arguments by type through one shared lookup, so a missing key, a non-object and a
 * value of the wrong type all end as absent or false, and joins notes onto an answer's text.
 */
#include "tools/files/file_args.h"

#include "base/json_errors.h"

namespace tessaron::tools::files {

namespace {
const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  // Points into `arguments`, not at a copy; a member holding JSON null gives a non-null pointer,
  // left to the callers' type checks.
  return it == arguments.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> string_arg(const nlohmann::json& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

const std::string* string_arg_in_place(const nlohmann::json& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

std::optional<std::uint64_t> count_arg(const nlohmann::json& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  if (v == nullptr) return std::nullopt;
  auto n = base::read_u64(*v);
  if (!n) return std::nullopt;
  return *n;
}

bool flag_arg(const nlohmann::json& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  // The type is checked first because get<bool>() throws on anything but a boolean; the string
  // "true" or the number 1 gives false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string with_notes(std::string text, const std::vector<std::string>& notes) {
  if (notes.empty()) return text;
  text += "\n\n[";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) text += ". ";
    text += notes[i];
  }
  text += "]";
  return text;
}

}  // namespace tessaron::tools::files
