/*
 * Sets and looks up variables in an ordered list of pairs by a case-sensitive search from the
 * front.
 */
#include "tools/process/env_pairs.h"

namespace tessaron::tools::process {

void upsert_env(EnvPairs& pairs, std::string_view name, std::string value) {
  for (auto& [key, current] : pairs) {
    if (key == name) {
      current = std::move(value);
      return;
    }
  }
  pairs.emplace_back(std::string(name), std::move(value));
}

const std::string* find_env(const EnvPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    // Points into `pairs`, so appending to the list can invalidate it.
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace tessaron::tools::process
