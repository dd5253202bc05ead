#pragma once

// The one-pass reading of a log line: it proves, without building a tree
// and without decoding the message, that a line is a record whose message
// is of the stored shape, so that every reader of logs (read_log_line) and
// the listing, which needs only the verdict, pay little for the ordinary
// line. It decides nothing against a line: a line it cannot prove is read
// the thorough way (stored_record_from_line, then check_stored_message),
// which alone refuses, with its own reason.

#include <string>
#include <string_view>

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

}  // namespace tessaron::session
