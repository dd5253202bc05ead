#pragma once

// Environment pairs handed to a child: applied in order over the inherited
// environment, a later pair replacing an earlier one of the same name.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::tools::process {

using EnvPair = std::pair<std::string, std::string>;
using EnvPairs = std::vector<EnvPair>;

// Replaces the value of the first pair whose name is exactly `name`, else
// appends the pair.
void upsert_env(EnvPairs& pairs, std::string_view name, std::string value);

// The value of the first pair named exactly `name`, or null.
const std::string* find_env(const EnvPairs& pairs, std::string_view name);

}  // namespace tessaron::tools::process
