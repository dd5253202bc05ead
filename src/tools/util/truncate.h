#pragma once

// Cutting long tool output down to its leading whole lines, and writing
// byte counts for people.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::tools::util {

// The budget that stopped truncate_head.
enum class TruncatedBy {
  Lines,
  Bytes,
};

// What truncate_head kept and what it cut.
struct TruncationResult {
  // The kept lines joined by "\n"; equal to the input when nothing was cut.
  std::string content;
  // Some input was left out.
  bool truncated = false;
  // Which budget stopped the walk; nullopt when nothing was cut.
  std::optional<TruncatedBy> truncated_by;
  // Number of lines of the input: its "\n" count plus one.
  std::size_t total_lines = 0;
  // Byte length of the input.
  std::size_t total_bytes = 0;
  // Number of lines kept.
  std::size_t output_lines = 0;
  // Bytes of the input that the kept lines occupy, counting the "\n" that
  // ends each kept line in the input (the input's last line has none).
  std::size_t output_bytes = 0;
  // The very first line did not fit the byte budget, so nothing was kept.
  bool first_line_exceeds_limit = false;
  // The budgets that were given.
  std::size_t max_lines = 0;
  std::size_t max_bytes = 0;

  bool operator==(const TruncationResult&) const = default;
};

// Keeps the leading whole lines of `content` that fit both budgets. The
// input is split at every "\n" (a "\r" stays part of its line; an input
// ending in "\n" has a last, empty line; the empty input is one empty line).
// Line i (from 0) is kept unless i == max_lines (stop: Lines) or the bytes
// kept so far plus its cost exceed max_bytes (stop: Bytes; with i == 0 also
// first_line_exceeds_limit). A line costs its length plus one for its "\n",
// except the input's last line. The line budget is tested first, so a line
// at which both would stop reports Lines. Lines are never cut in the middle.
// Pass SIZE_MAX as max_lines to cut by bytes only. One pass over the input,
// allocating only the kept text. Pure; never fails.
TruncationResult truncate_head(std::string_view content, std::size_t max_lines,
                               std::size_t max_bytes);

// A byte count for people: "1023B" below 1024; whole kibibytes rounded down
// below 1048576 ("1536" -> "1KB"); otherwise mebibytes with exactly one
// decimal ("1572864" -> "1.5MB", 5 GiB -> "5120.0MB"); no space before the
// unit. A value exactly halfway between two tenths rounds to the even tenth
// ("1310720" = 1.25 MiB -> "1.2MB").
std::string format_size(std::uint64_t bytes);

}  // namespace tessaron::tools::util

namespace tessaron::tools::util {

// The part of `text` kept by a byte cap of `limit` that prefers whole lines:
// all of it when it fits; otherwise the first `limit` bytes, moved back to a
// UTF-8 character boundary, then back to the last "\n" in them (which is
// dropped) when that "\n" stands at a byte position above limit * 4 / 5.
std::string_view cut_at_line_boundary(std::string_view text, std::size_t limit);

}  // namespace tessaron::tools::util
