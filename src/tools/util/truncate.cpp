#include "tools/util/truncate.h"

#include <cstring>

namespace tessaron::tools::util {
namespace {

std::size_t count_newlines(const char* p, const char* end) {
  std::size_t n = 0;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++n;
    p = static_cast<const char*>(nl) + 1;
  }
  return n;
}

}  // namespace

TruncationResult truncate_head(std::string_view content, std::size_t max_lines,
                               std::size_t max_bytes) {
  TruncationResult r;
  r.total_bytes = content.size();
  r.max_lines = max_lines;
  r.max_bytes = max_bytes;

  const char* const begin = content.data();
  const char* const end = begin + content.size();
  const char* line = begin;  // start of line number `kept`
  std::size_t kept = 0;      // lines kept so far
  std::size_t used = 0;      // their cost in bytes
  std::size_t kept_end = 0;  // end offset of the last kept line, without its "\n"
  while (true) {
    if (kept == max_lines) {
      r.truncated_by = TruncatedBy::Lines;
      break;
    }
    // (An empty view may have a null data pointer, which memchr must not get.)
    const char* nl = line == end ? nullptr
                                 : static_cast<const char*>(std::memchr(
                                       line, '\n', static_cast<std::size_t>(end - line)));
    const char* line_end = nl != nullptr ? nl : end;
    const std::size_t cost = static_cast<std::size_t>(line_end - line) + (nl != nullptr ? 1 : 0);
    // used <= max_bytes here, so the subtraction cannot wrap.
    if (cost > max_bytes - used) {
      r.truncated_by = TruncatedBy::Bytes;
      r.first_line_exceeds_limit = kept == 0;
      break;
    }
    used += cost;
    ++kept;
    kept_end = static_cast<std::size_t>(line_end - begin);
    if (nl == nullptr) break;
    line = nl + 1;
  }

  r.truncated = r.truncated_by.has_value();
  // When stopped at line `kept`, that line and the lines after it are the
  // input's remaining lines: one plus the line feeds from there on.
  r.total_lines = r.truncated ? kept + 1 + count_newlines(line, end) : kept;
  r.output_lines = kept;
  r.output_bytes = used;
  r.content.assign(begin, kept_end);
  return r;
}

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + "B";
  if (bytes < kMiB) return std::to_string(bytes / kKiB) + "KB";
  // Exact integer arithmetic: whole mebibytes, then the remainder in tenths
  // rounded half to even.
  std::uint64_t whole = bytes / kMiB;
  const std::uint64_t scaled = (bytes % kMiB) * 10;  // < 10 MiB, no overflow
  std::uint64_t tenths = scaled / kMiB;
  const std::uint64_t rest = scaled % kMiB;
  if (rest > kMiB / 2 || (rest == kMiB / 2 && tenths % 2 == 1)) ++tenths;
  if (tenths == 10) {
    ++whole;
    tenths = 0;
  }
  return std::to_string(whole) + "." + std::to_string(tenths) + "MB";
}

}  // namespace tessaron::tools::util

namespace tessaron::tools::util {

std::string_view cut_at_line_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string_view kept = text.substr(0, end);
  auto nl = kept.rfind('\n');
  if (nl != std::string_view::npos && nl > limit * 4 / 5) kept = kept.substr(0, nl);
  return kept;
}

}  // namespace tessaron::tools::util
