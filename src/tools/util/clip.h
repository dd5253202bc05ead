#pragma once

// Shortening one over-long line of file text for display.

#include <string>
#include <string_view>

namespace tessaron::tools::util {

// One line as shown to the model, and whether it was shortened.
struct ClippedLine {
  std::string text;
  bool clipped = false;
};

// A line of at most 1000 characters (Unicode scalar values; an ill-formed
// byte counts as one) is returned unchanged. A longer one becomes its first
// 700 characters, " …[line clipped]… " and its last 300 characters.
ClippedLine clip_line_for_display(std::string_view line);

}  // namespace tessaron::tools::util
