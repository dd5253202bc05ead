#include "tools/util/clip.h"

#include <cstddef>
#include <vector>

#include "base/text.h"

namespace tessaron::tools::util {

namespace {
constexpr std::size_t kMaxChars = 1000;
constexpr std::size_t kHeadChars = 700;
constexpr std::size_t kTailChars = 300;
}  // namespace

ClippedLine clip_line_for_display(std::string_view line) {
  // Cheap exit: a line of at most kMaxChars bytes has at most that many characters.
  if (line.size() <= kMaxChars) return {std::string(line), false};
  std::vector<std::size_t> starts;  // byte offset of every character
  starts.reserve(line.size());
  for (std::size_t pos = 0; pos < line.size();) {
    starts.push_back(pos);
    pos += base::code_point_at(line, pos).length;
  }
  if (starts.size() <= kMaxChars) return {std::string(line), false};
  const std::size_t head_end = starts[kHeadChars];
  const std::size_t tail_begin = starts[starts.size() - kTailChars];
  std::string out;
  out.reserve(head_end + (line.size() - tail_begin) + 32);
  out.append(line.substr(0, head_end));
  out.append(" \u2026[line clipped]\u2026 ");
  out.append(line.substr(tail_begin));
  return {std::move(out), true};
}

}  // namespace tessaron::tools::util
