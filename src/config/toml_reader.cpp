/*
 * Turns configuration text into an `AppConfig` in three steps: the nesting check, the toml++
 * parse, then the record reader walking the parsed tree. The record reader is a template that sees
 * toml++ nodes through `TomlAdapter`, which maps node types to its own kinds, hands out scalars
 * and elements, and words positions in errors. Nodes are plain pointers into the parsed tree, so
 * the tree must stay alive for the whole read.
 */
#include "config/toml_reader.h"

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json_errors.h"
#include "config/record_reader.h"
#include "config/toml_depth.h"
#include "config/toml_library.h"

namespace tessaron::config {
namespace {

using detail::NodeKind;

// Relies on toml++'s stream output for its date and time types, which prints them in TOML
// notation, so a date becomes text like 2024-05-01.
template <class T>
std::string to_toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Reads records from a parsed TOML document. There is no null in TOML; an
// array form may carry surplus values; `{ type = { openai = {} } }` takes an
// empty table or array as the variant's value.
struct TomlAdapter {
  using Node = const toml::node*;
  static constexpr bool kSurplusElementsFail = false;

  static NodeKind kind(Node n) {
    switch (n->type()) {
      case toml::node_type::string:
        return NodeKind::kString;
      case toml::node_type::integer:
        return NodeKind::kInteger;
      case toml::node_type::floating_point:
        return NodeKind::kFloat;
      case toml::node_type::boolean:
        return NodeKind::kBoolean;
      case toml::node_type::array:
        return NodeKind::kArray;
      case toml::node_type::table:
        return NodeKind::kTable;
      default:
        return NodeKind::kOther;
    }
  }

  static nlohmann::json scalar(Node n) {
    switch (n->type()) {
      case toml::node_type::string:
        return n->as_string()->get();
      case toml::node_type::integer:
        return n->as_integer()->get();
      case toml::node_type::floating_point:
        return n->as_floating_point()->get();
      case toml::node_type::boolean:
        return n->as_boolean()->get();
      default:
        return nullptr;
    }
  }

  // The node's kind must be known before this call: `as_string()` gives null for a node of another
  // type, and the result is dereferenced unchecked. The same holds for `boolean`, `size`, `at` and
  // `member_count`. The reference points into the tree.
  static const std::string& string(Node n) { return n->as_string()->get(); }
  static bool boolean(Node n) { return n->as_boolean()->get(); }

  // Empty for a node that is neither a date, a time nor a date-time.
  static std::string other_text(Node n) {
    if (auto* date = n->as_date()) return to_toml_text(date->get());
    if (auto* time = n->as_time()) return to_toml_text(time->get());
    if (auto* date_time = n->as_date_time()) return to_toml_text(date_time->get());
    return {};
  }

  static std::string describe_other(Node n) { return "datetime `" + other_text(n) + "`"; }

  static std::size_t size(Node n) { return n->as_array()->size(); }
  static Node at(Node n, std::size_t i) { return n->as_array()->get(i); }
  static std::size_t member_count(Node n) { return n->as_table()->size(); }

  // toml++ keeps a table's keys in a std::map, so iteration is already in
  // ascending byte order.
  template <class F>
  static base::Result<void> each_member(Node n, F f) {
    for (const auto& [key, value] : *n->as_table()) {
      auto read = f(std::string_view(key.str()), &value);
      // The first member that `f` rejects ends the walk, and its error is passed on unchanged.
      if (!read) return read;
    }
    return {};
  }

  // Built without recursion: each node still to convert waits beside the
  // place its value goes. Object members and array elements keep their
  // places while their own values are filled in.
  static nlohmann::json free_value(Node root) {
    nlohmann::json out;
    std::vector<std::pair<Node, nlohmann::json*>> pending{{root, &out}};
    while (!pending.empty()) {
      const auto [n, place] = pending.back();
      pending.pop_back();
      switch (n->type()) {
        case toml::node_type::table:
          *place = nlohmann::json::object();
          for (const auto& [key, value] : *n->as_table()) {
            pending.emplace_back(&value, &(*place)[std::string(key.str())]);
          }
          break;
        case toml::node_type::array: {
          const toml::array& elements = *n->as_array();
          *place = nlohmann::json::array();
          // The array gets its full size before any element's address is taken, because growing it
          // later would move the elements and leave the pending pointers dangling. For [1, [2,
          // 3]], both outer places exist before the inner array is filled.
          place->get_ref<nlohmann::json::array_t&>().resize(elements.size());
          for (std::size_t i = 0; i < elements.size(); ++i) {
            pending.emplace_back(elements.get(i), &(*place)[i]);
          }
          break;
        }
        case toml::node_type::floating_point: {
          double value = n->as_floating_point()->get();
          // JSON has no nan or infinity; for those `*place` keeps the null it was created with.
          if (std::isfinite(value)) *place = value;
          break;
        }
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
          *place = other_text(n);
          break;
        default:
          *place = scalar(n);
          break;
      }
    }
    return out;
  }

  static std::string fail(Node n, std::string message) {
    const auto& begin = n->source().begin;
    if (begin.line > 0) message += base::at_position(begin.line, begin.column);
    return message;
  }

  // Both `{}` and `[]` pass; a scalar does not, not even an empty string.
  static bool is_unit(Node n) {
    if (auto* table = n->as_table()) return table->empty();
    if (auto* array = n->as_array()) return array->empty();
    return false;
  }
};

}  // namespace

base::Result<AppConfig> read_config_toml(std::string_view text) {
  // toml++ recurses once per level, as it parses and as it frees the tree.
  if (auto depth = check_toml_depth(text); !depth) return base::Err(std::move(depth).error());
  // Declared outside the `try` so that it outlives the parse and still holds the nodes while
  // `read_app` works on them.
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // Copied into a string of its own, since the description belongs to the exception, which is
    // gone once the handler returns.
    std::string message(error.description());
    const auto& begin = error.source().begin;
    if (begin.line > 0) message += base::at_position(begin.line, begin.column);
    return base::Err(std::move(message));
  }
  return detail::Records<TomlAdapter>::read_app(&root);
}

}  // namespace tessaron::config
