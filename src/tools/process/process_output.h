#pragma once

// Turning what a child wrote into the text of a run_process result: both
// streams decoded, joined, cut to their last 100 lines and last 30000 bytes,
// with a note on how the child ended.
//
// A running child's output is kept bounded (OutputTail): per stream only its
// line-feed count, its byte count and its last bytes. Lossy decoding never
// makes text shorter, so the last 32 KiB of raw bytes always cover the last
// 30000 bytes of decoded text, and the text built from the tails is the one
// built from every byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_result.h"

namespace tessaron::tools::process {

inline constexpr std::size_t kOutputMaxLines = 100;
inline constexpr std::size_t kOutputMaxBytes = 30000;

// Empty bytes give "", valid UTF-8 is taken unchanged, anything else is
// decoded with every invalid sequence replaced by U+FFFD.
std::string decode_process_output(std::string_view bytes);

// One output stream of a running child, kept bounded. Not thread-safe.
class OutputTail {
 public:
  // Raw bytes kept at least (once more arrived).
  static constexpr std::size_t kKeep = 32 * 1024;

  void append(std::string_view bytes);

  std::uint64_t total_bytes() const { return total_; }
  std::uint64_t line_feeds() const { return line_feeds_; }
  // The length the whole stream has once decoded.
  std::uint64_t decoded_bytes() const;
  // True while every byte is still kept.
  bool complete() const { return total_ == kept_.size(); }
  // The kept bytes: all of them while complete(), else at least kKeep of the
  // latest.
  std::string_view kept() const { return kept_; }
  // The decoded kept bytes. While not complete(), decoding starts at the
  // first byte (of the first four) that is not a UTF-8 continuation byte, so
  // the text equals the end of the whole stream's decoded text.
  std::string decoded_tail() const;
  // The first kKeep bytes of the stream (all of them while complete()).
  std::string_view head() const {
    return complete() ? std::string_view(kept_) : std::string_view(head_);
  }

 private:
  std::string kept_;
  std::string head_;  // filled once kept_ starts dropping bytes
  std::uint64_t total_ = 0;
  std::uint64_t line_feeds_ = 0;
  // Decoded length of the bytes before `carry_`, which holds an unfinished
  // multi-byte sequence (at most three bytes) waiting for more.
  std::uint64_t decoded_ = 0;
  std::string carry_;
};

// Steps 1-3 of the result text: stdout then stderr, decoded; when there are
// more than 100 lines (pieces between line feeds; a final line feed leaves
// an empty last piece, which counts) or more than 30000 bytes, the last 100
// lines, then the last bytes from the first character boundary at or after
// length - 30000; with more than 100 lines a first line
// "[... N lines truncated ...]".
std::string render_output_text(std::string_view stdout_bytes, std::string_view stderr_bytes);
std::string render_output_text(const OutputTail& out, const OutputTail& err);

// The result of an ended child: the rendered text; then, with an exit code,
// "\n[Exit code: N]" unless N is 0 and "(no output)" for an empty text;
// without one (a signal ended it) "\n[Process killed by signal]". `is_error`
// is !success.
ToolResult finalize_output(std::string_view stdout_bytes, std::string_view stderr_bytes,
                           std::optional<int> exit_code, bool success);
ToolResult finalize_output(const OutputTail& out, const OutputTail& err,
                           std::optional<int> exit_code, bool success);

// A progress view of a running child: the rendered text, not an error.
ToolResult output_view(const OutputTail& out, const OutputTail& err);

}  // namespace tessaron::tools::process
