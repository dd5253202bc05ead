#pragma once

// The options of every pattern of the web tools (for their .cpp files only).

#include <re2/re2.h>

namespace tessaron::tools::web {

// No error logging (the patterns are fixed and valid) and room for the DFA
// over whole pages.
inline RE2::Options re2_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

}  // namespace tessaron::tools::web
