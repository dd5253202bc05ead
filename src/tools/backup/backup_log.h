#pragma once

// The checkpoint code logs through the process-wide logger ("base/log.h")
// under one target.

#include <string_view>

namespace tessaron::tools::backup {

inline constexpr std::string_view kLogTarget = "tessaron_tools::backup";

}  // namespace tessaron::tools::backup
