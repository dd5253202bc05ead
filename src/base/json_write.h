#pragma once

// Writing JSON text. Generic values are written by nlohmann::json with
// invalid UTF-8 replaced (never an exception); records whose member order is
// fixed use OrderedJsonWriter; compact_json_length measures a value's compact
// text without building it.
//
// The text format is nlohmann::json's: strings escape '"', '\\' and control
// characters (\b \t \n \f \r, others as \u00xx), everything else, non-ASCII
// included, is written as UTF-8; each maximal invalid UTF-8 subpart becomes
// U+FFFD; non-finite floats are written as null.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::base {

// `value.dump(indent)` with invalid UTF-8 replaced. indent < 0 gives the
// compact form, otherwise lines indented by `indent` spaces per level.
// Never throws (apart from std::bad_alloc).
std::string dump_lossy(const nlohmann::json& value, int indent = -1);

// Appends dump_lossy(value) to `out`. `out` grows as the text is written:
// a caller that writes a large value reserves its compact_json_reserve
// first. dump_lossy's compact form does, so its text is allocated once.
void append_compact_json(std::string& out, const nlohmann::json& value);

// The exact byte length of dump_lossy(value), computed without building the
// text and without allocating. Recursion depth follows the value's nesting.
std::size_t compact_json_length(const nlohmann::json& value);

// A length to reserve before writing dump_lossy(value)'s compact text. For a
// value whose strings hold less than a MiB, found without reading them: the
// length the text would have if no byte of a string were escaped, plus a
// thirty-second of its strings' bytes for escapes (more escapes make the
// text grow as it is written). For a longer one, compact_json_length(value),
// so that its text is allocated once, at its size. Never allocates.
// Recursion depth follows the value's nesting.
std::size_t compact_json_reserve(const nlohmann::json& value);

// The exact byte length of the string literal dump_lossy writes for `text`
// (quotes and escapes included, each invalid UTF-8 subpart counted as the
// three bytes of U+FFFD). Never allocates.
std::size_t compact_json_string_length(std::string_view text);

// Appends `text` as a JSON string literal (quotes included), escaped as
// dump_lossy escapes strings.
void append_json_string(std::string& out, std::string_view text);

// Writes one JSON object whose members come in the order they are added (a
// record whose text has a fixed member order). Compact: {"id":"7","result":1}.
// Pretty: one member per line, two spaces of indent per level, ": " after
// keys, values pretty-printed as dump_lossy(value, 2) nested at that level,
// and "{}" for an object without members:
//
//   {
//     "summary": "text",
//     "covered_message_count": 3
//   }
//
// A member may also be an array whose elements are objects with fixed
// member order; pretty, each element starts on a line of its own, and an
// array without elements is "[]":
//
//   {
//     "items": [
//       {
//         "id": "a"
//       }
//     ]
//   }
//
// No line feed follows the closing brace. Not thread-safe; never throws
// (apart from std::bad_alloc).
class OrderedJsonWriter {
 public:
  enum class Layout { kCompact, kPretty };

  explicit OrderedJsonWriter(Layout layout = Layout::kCompact);

  // Adds the member `key` with `value` written as dump_lossy writes it.
  // Requires an object to be innermost (not an array).
  OrderedJsonWriter& member(std::string_view key, const nlohmann::json& value);
  // Adds the member `key` whose value is an object with fixed member order:
  // the members added until the matching end_object() go into it. Requires
  // an object to be innermost.
  OrderedJsonWriter& begin_object(std::string_view key);
  // Closes the object opened by the last unmatched begin_object() or
  // begin_element(); does nothing at the outermost level or when an array
  // is innermost.
  OrderedJsonWriter& end_object();

  // Adds the member `key` whose value is an array: the elements opened by
  // begin_element() until the matching end_array() go into it. Requires an
  // object to be innermost.
  OrderedJsonWriter& begin_array(std::string_view key);
  // Opens an object with fixed member order as the next element of the
  // innermost array; its members go into it until end_object(). Does
  // nothing when an object is innermost.
  OrderedJsonWriter& begin_element();
  // Closes the array opened by the last unmatched begin_array(); does
  // nothing when an object is innermost.
  OrderedJsonWriter& end_array();

  // The text, with every object and array still open closed. The writer is
  // left empty.
  std::string finish();

 private:
  struct Level {
    bool array = false;
    bool has_items = false;
  };

  void start_item();
  void start_member(std::string_view key);
  void close_level(char bracket);

  Layout layout_;
  std::string out_;
  std::vector<Level> open_;  // outermost first; the outermost is the object
};

}  // namespace tessaron::base
