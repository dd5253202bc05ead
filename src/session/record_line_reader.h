#pragma once

// The one-pass reading of a log line: it proves, without building a tree
// and without decoding the message, that a line is a record whose message
// is of the stored shape, so that every reader of logs (read_log_line) and
// the listing, which needs only the verdict, pay little for the ordinary
// line. It decides nothing against a line: a line it cannot prove is read
// the thorough way (stored_record_from_line, then check_stored_message),
// which alone refuses, with its own reason.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/record.h"

namespace tessaron::session {

// What a proven line leaves in the record.
enum class RecordKeep {
  kNothing,  // the verdict alone
  kTime,     // its "ts"
  kWhole,    // the whole record, its message as a generic value
};

// Reads `line` (valid UTF-8, trimmed, not blank). True when the line is
// proven an object record ({"record_id", "ts", "message"}, other members
// ignored) whose message, its images stored by reference taken as
// re-attached, decodes as an ai::Message; `out` then holds what `keep`
// asks for (its other members are left as they were). False when it is
// not proven: a fault of any kind, the array form, a member the thorough
// reading would see once given twice; `out` may then hold a part.
//
// What it proves, the thorough reading accepts as the same record: the
// two must never disagree on a line this accepts.
//
// One pass of the strict reader (base/strict_json.h), its values handed
// straight to the checks of the record's shape.
bool read_record_line_quickly(std::string_view line, RecordKeep keep, StoredSessionRecord& out);

// The cheaper walk of the two, for a reader that keeps no more than the
// time (into `ts`, where not null): the record's shape checked in one pass
// over the bytes, with JSON syntax and UTF-8 checked as the strict reader
// checks them, nothing decoded. As read_record_line_quickly, and it also
// leaves unproven a line with an escape in a member's name or in a text
// that counts (a tag, a media type, a stop reason, the time), a number
// with an exponent or of 20 digits or more, or nesting deeper than 64.
// `ts` may hold a part when the line is not proven.
bool scan_record_line(std::string_view line, std::string* ts);

// The shape of a line scan_record_line proved: its bytes, and the tokens
// whose content the proof did not read (a text it only checked, a number
// it only told a count from another). Kept by RecordLineScanner.
struct RecordLineShape {
  enum class Token : std::uint8_t {
    kText,       // any sound text
    kPlainText,  // a sound text without an escape (the time)
    kNumber,     // any number the scan takes
    kCount,      // a number the scan takes for a count
    kNotCount,   // a number it takes for none
  };
  struct Span {
    std::uint32_t begin = 0;  // the token's first byte
    std::uint32_t end = 0;    // past its last
    Token token = Token::kText;
  };
  std::string bytes;
  std::vector<Span> spans;
};

// scan_record_line(line, nullptr) for a reader of many lines, with the same
// verdict on every line: a line of the shape of one it proved lately (the
// same bytes but in the tokens the proof did not read, and each of those
// tokens of its kind) is proven by that comparison alone, which costs a
// fraction of the walk; any other line is walked, and kept as a shape when
// proven. Lines of a log mostly share a few shapes, in a rhythm (a
// question, a reply): the shape that followed the last one matched is
// tried first. Holds a few lines of up to kMaxShapeBytes; not thread-safe.
class RecordLineScanner {
 public:
  static constexpr std::size_t kMaxShapeBytes = 16 * 1024;

  bool scan(std::string_view line);

 private:
  static constexpr std::size_t kShapes = 4;

  // Notes that shape `i` matched (or was just kept).
  void matched(std::size_t i);

  // The first `kept_` hold a shape.
  std::array<RecordLineShape, kShapes> shapes_;
  std::size_t kept_ = 0;
  // For each shape, the one that matched next after it last time.
  std::array<std::size_t, kShapes> next_{};
  // For each shape, when it last matched: the least recent gives way.
  std::array<std::uint64_t, kShapes> used_{};
  std::uint64_t clock_ = 0;
  std::size_t last_ = kShapes;  // none yet
  RecordLineShape spare_;
};

}  // namespace tessaron::session
