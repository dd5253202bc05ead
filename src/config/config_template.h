#pragma once

#include <string_view>

namespace tessaron::config {

// The commented configuration file that a load writes when the file does not
// exist yet: 32 lines of UTF-8, 986 bytes, each line ended by a line feed.
// Read as TOML it gives the default `AppConfig`.
std::string_view config_template();

}  // namespace tessaron::config
