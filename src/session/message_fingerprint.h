#pragma once

// A short stand-in for one stored message, to tell whether a log still holds
// the messages something was made from (a compaction summary) without
// keeping copies of them.
//
// It is taken of the record's line as the log holds it (record id, time and
// stored message), so it costs one pass over bytes the reader or the writer
// has in hand anyway: a message is fingerprinted once, when it is written or
// read, and only a summary's save compares the fingerprints. A line that was
// rewritten with other bytes (an edit, another writer's spelling of the same
// record) counts as changed: a summary is then refused, never kept over text
// that may differ.

#include <cstddef>
#include <string_view>

namespace tessaron::session {

struct MessageFingerprint {
  std::size_t hash = 0;
  std::size_t length = 0;

  bool operator==(const MessageFingerprint&) const = default;
};

// The fingerprint of one record line (trimmed, without its line feed):
// equal for equal lines; different ones collide only by chance of a 64-bit
// hash and equal lengths. Within one process.
MessageFingerprint record_line_fingerprint(std::string_view line);

}  // namespace tessaron::session
