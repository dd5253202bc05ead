#pragma once

// Small builders for request bodies. Every wire body is a generic JSON value
// (objects keep their keys sorted); building it member by member in key order
// lets each insertion land at the end of the sorted map.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace tessaron::ai {

// A JSON object built from members added in ascending byte order of their
// keys. A member added out of order is still placed correctly, only slower.
class WireObject {
 public:
  WireObject()
      : value_(nlohmann::json::value_t::object),
        map_(value_.get_ref<nlohmann::json::object_t&>()) {}

  WireObject& add(std::string_view key, nlohmann::json member) {
    map_.emplace_hint(map_.end(), std::string(key), std::move(member));
    return *this;
  }

  nlohmann::json take() { return std::move(value_); }

 private:
  nlohmann::json value_;
  nlohmann::json::object_t& map_;
};

// A JSON string holding `text`.
inline nlohmann::json wire_string(std::string_view text) {
  return nlohmann::json(nlohmann::json::string_t(text));
}

}  // namespace tessaron::ai
