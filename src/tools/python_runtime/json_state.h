#pragma once

// The managed runtime's JSON state files (package-index health and policy):
// read strictly into a record, written pretty with the record's own member
// order, through write_if_changed_with_status.
//
//   auto policy = read_json_file<Policy>(path, [](base::JsonValue root) {
//     return read_policy(root);  // std::optional<Policy>
//   });
//   write_json_file(path, [&](base::OrderedJsonWriter& w) { w.member("version", 1); });

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json_write.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace tessaron::tools::python_runtime {

// The whole text of `path` when it is a readable regular file; absent
// otherwise (missing, unreadable, a directory).
std::optional<std::string> read_state_text(const std::filesystem::path& path);

// The record that `read` makes of the file's root value. Absent, without a
// report, when the file is missing or unreadable, is not JSON for the strict
// reader (also a repeated member where the reader looks), or `read` gives
// absent (a wrong shape). `read` must not keep the JsonValue.
template <class T, class Read>
std::optional<T> read_json_file(const std::filesystem::path& path, Read&& read) {
  auto text = read_state_text(path);
  if (!text) return std::nullopt;
  auto doc = base::parse_strict_json(*text);
  if (!doc) return std::nullopt;
  std::optional<T> record = std::forward<Read>(read)(doc->root());
  return record;
}

// The object that `fill` adds to an OrderedJsonWriter (pretty: two spaces
// per level), followed by one line feed.
std::string json_state_text(const std::function<void(base::OrderedJsonWriter&)>& fill);

// Writes json_state_text(fill) through
// write_if_changed_with_status: unchanged content is not rewritten. Errors:
// that function's texts.
base::Result<void, std::string> write_json_file(
    const std::filesystem::path& path, const std::function<void(base::OrderedJsonWriter&)>& fill);

}  // namespace tessaron::tools::python_runtime
