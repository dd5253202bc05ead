#include "tools/process/process_output.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tessaron::tools::process {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the last 100 lines of `text` start, and from there the last 30000
// bytes moved forward to a character boundary; with more than 100 lines the
// truncation line in front. `line_count` is that of the whole output, which
// `text` ends (it is either all of it or more than 30000 bytes of its end).
std::string shape_output_text(std::string text, std::uint64_t line_count) {
  if (line_count <= kOutputMaxLines && text.size() <= kOutputMaxBytes) return text;
  std::size_t start = 0;
  if (line_count > kOutputMaxLines) {
    std::size_t end = text.size();
    for (std::size_t found = 0; found < kOutputMaxLines && end > 0; ++found) {
      const void* hit = ::memrchr(text.data(), '\n', end);
      if (hit == nullptr) break;
      end = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      if (found + 1 == kOutputMaxLines) start = end + 1;
    }
  }
  if (text.size() - start > kOutputMaxBytes) {
    start = text.size() - kOutputMaxBytes;
    while (start < text.size() && is_continuation(text[start])) ++start;
  }
  text.erase(0, start);
  if (line_count > kOutputMaxLines) {
    return "[... " + std::to_string(line_count - kOutputMaxLines) + " lines truncated ...]\n" +
           text;
  }
  return text;
}

// Eight bytes at a time: this runs over every byte a child writes.
std::uint64_t count_line_feeds(std::string_view bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    const std::uint64_t x = word ^ (kOnes * '\n');  // line feeds become zero bytes
    // The high bit of each byte is set exactly when that byte is not zero;
    // the multiplication sums the zero-byte flags into the top byte.
    const std::uint64_t nonzero = ((x & kLow7) + kLow7) | x;
    count += (((~nonzero & ~kLow7) >> 7) * kOnes) >> 56;
  }
  for (; i < bytes.size(); ++i) count += bytes[i] == '\n' ? 1 : 0;
  return count;
}

std::size_t decoded_length(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return bytes.size();
  return base::decode_utf8_lossy(bytes).size();
}

// Where an unfinished multi-byte sequence may begin: the last lead byte
// among the final three, else the end.
std::size_t unfinished_sequence_start(std::string_view bytes) {
  const std::size_t lowest = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = bytes.size(); i > lowest; --i) {
    const auto c = static_cast<unsigned char>(bytes[i - 1]);
    if (c >= 0xC0) return i - 1;
    if (c < 0x80) break;
  }
  return bytes.size();
}

ToolResult finish(std::string text, std::optional<int> exit_code, bool success) {
  if (exit_code) {
    if (*exit_code != 0) text += "\n[Exit code: " + std::to_string(*exit_code) + "]";
    if (text.empty()) text = "(no output)";
  } else {
    text += "\n[Process killed by signal]";
  }
  ToolResult result = ToolResult::text(std::move(text));
  result.is_error = !success;
  return result;
}

}  // namespace

std::string decode_process_output(std::string_view bytes) { return base::decode_utf8_lossy(bytes); }

void OutputTail::append(std::string_view bytes) {
  if (bytes.empty()) return;
  total_ += bytes.size();
  line_feeds_ += count_line_feeds(bytes);

  kept_.append(bytes);
  if (kept_.size() >= 2 * kKeep) {
    if (head_.empty()) head_ = kept_.substr(0, kKeep);
    kept_.erase(0, kept_.size() - kKeep);
  }

  // Segments cut before a lead byte decode exactly as the same bytes inside
  // the whole stream, so the decoded length can be summed chunk by chunk.
  std::string joined;
  std::string_view data = bytes;
  if (!carry_.empty()) {
    joined = carry_;
    joined.append(bytes);
    data = joined;
  }
  const std::size_t cut = unfinished_sequence_start(data);
  decoded_ += decoded_length(data.substr(0, cut));
  carry_.assign(data.substr(cut));
}

std::uint64_t OutputTail::decoded_bytes() const {
  return decoded_ + (carry_.empty() ? 0 : decoded_length(carry_));
}

std::string OutputTail::decoded_tail() const {
  if (complete()) return decode_process_output(kept_);
  std::size_t skip = 0;
  while (skip < 3 && skip < kept_.size() && is_continuation(kept_[skip])) ++skip;
  return decode_process_output(std::string_view(kept_).substr(skip));
}

std::string render_output_text(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::uint64_t lines = count_line_feeds(stdout_bytes) + count_line_feeds(stderr_bytes) + 1;
  return shape_output_text(
      decode_process_output(stdout_bytes) + decode_process_output(stderr_bytes), lines);
}

std::string render_output_text(const OutputTail& out, const OutputTail& err) {
  const std::uint64_t lines = out.line_feeds() + err.line_feeds() + 1;
  // An incomplete stream's tail alone is longer than the 30000 bytes kept.
  if (!err.complete()) return shape_output_text(err.decoded_tail(), lines);
  return shape_output_text(out.decoded_tail() + decode_process_output(err.kept()), lines);
}

ToolResult finalize_output(std::string_view stdout_bytes, std::string_view stderr_bytes,
                           std::optional<int> exit_code, bool success) {
  return finish(render_output_text(stdout_bytes, stderr_bytes), exit_code, success);
}

ToolResult finalize_output(const OutputTail& out, const OutputTail& err,
                           std::optional<int> exit_code, bool success) {
  return finish(render_output_text(out, err), exit_code, success);
}

ToolResult output_view(const OutputTail& out, const OutputTail& err) {
  return ToolResult::text(render_output_text(out, err));
}

}  // namespace tessaron::tools::process
