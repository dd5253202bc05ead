#pragma once

// Readers of the file tools' call arguments.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::tools::files {

// The member `key` of `arguments` when it is a JSON string; absent otherwise
// (also when `arguments` is no object).
std::optional<std::string> string_arg(const nlohmann::json& arguments, std::string_view key);

// The same, read where `arguments` holds it (no copy of a long text):
// valid while `arguments` is unchanged; null where string_arg is absent.
const std::string* string_arg_in_place(const nlohmann::json& arguments, std::string_view key);

// The member `key` when it is a non-negative JSON integer (signed or
// unsigned); a fraction, an exponent form, a negative number, a string or
// anything else is absent.
std::optional<std::uint64_t> count_arg(const nlohmann::json& arguments, std::string_view key);

// True only when the member `key` is the JSON value true.
bool flag_arg(const nlohmann::json& arguments, std::string_view key);

// "text" when `notes` is empty, else "text\n\n[note1. note2]".
std::string with_notes(std::string text, const std::vector<std::string>& notes);

}  // namespace tessaron::tools::files
