#pragma once

#include <string_view>

namespace tessaron::config {

// The built-in default system prompt: 2202 bytes of ASCII in 38 lines
// separated by single line feeds, with no line feed after the last.
// `AppConfig::build_system_prompt` appends the user's extra text to it.
std::string_view default_system_prompt();

}  // namespace tessaron::config
