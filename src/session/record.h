#pragma once

// The lines of a session's record log and the stored form of messages.
//
// A line is {"record_id":…,"ts":…,"message":…} written compactly in that
// order ("record_id" left out when absent), the message a generic value with
// its keys sorted at every depth. Images whose source carries a reference are
// stored without their data ("dehydrated") and re-attached when a session is
// loaded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "base/result.h"
#include "session/errors.h"
#include "session/message_fingerprint.h"

namespace tessaron::session {

class RecordLineScanner;

// One line of a record log as stored.
struct StoredSessionRecord {
  std::optional<std::string> record_id;
  std::string ts;
  // The stored message; any JSON value (null included).
  nlohmann::json message;

  bool operator==(const StoredSessionRecord&) const = default;
};

// The record's compact line, without the line feed. Never fails; invalid
// UTF-8 is replaced.
std::string stored_record_line(const StoredSessionRecord& record);

// Appends stored_record_line(record) and a line feed to `out`, growing it at
// most once (the line's length is measured first): a record that holds a
// long message costs the log's text its size and no more.
void append_stored_record_line(std::string& out, const StoredSessionRecord& record);

// Reads one (already trimmed) line: an object with "ts" (string) and
// "message" (any value) required, "record_id" a string or null (absent),
// other members ignored, a declared member given twice refused; or an array
// [record_id, ts, message] of exactly three elements. The error text is the
// reader's, ending " at line 1 column C".
base::Result<StoredSessionRecord> stored_record_from_line(std::string_view line);

// What a block of a stored image whose file cannot be read (gone, or named
// by a reference the image store refuses) becomes when the message is
// loaded: the text block "[image no longer available]".
nlohmann::json unavailable_image_block();

// Whether a stored message is of the stored shape: it decodes as an
// ai::Message both with its images stored by reference re-attached and with
// each of them replaced by unavailable_image_block(), so that whether a line
// holds a message never hangs on the image files (a load puts one or the
// other where the reference stands). An object of "type" "image" where no
// text block may stand (the message itself, its usage, an image's source)
// is refused so. The error is the decoder's text.
base::Result<void> check_stored_message(const nlohmann::json& message);

// One line of a log (without its line feed) as every reader of logs takes
// it: nullopt for a line that is blank after a Unicode trim; the record
// when the trimmed line reads as one (stored_record_from_line) and its
// message is of the stored shape; otherwise the reason it cannot be read
// (kNotUtf8 for bytes that are not UTF-8, else the reader's or the
// decoder's error). Reading a log by any road (whole, listing, recall,
// migration) goes through this, so that an index means one record
// everywhere.
base::Result<std::optional<StoredSessionRecord>> read_log_line(std::string_view raw);

// read_log_line's verdict on `raw`, reached by the same reading, for a
// reader that only counts: true for a record (its "ts" then stored in
// `*ts` when given), false for a blank line, else the same reason. The
// message is checked, not kept. A reader of many lines passes a
// `scanner` it keeps across them, which proves the ordinary line cheaper
// with the same verdict.
base::Result<bool> check_log_line(std::string_view raw, std::string* ts = nullptr,
                                  RecordLineScanner* scanner = nullptr);

// The warning every reader of logs gives for a line it passes over:
// "passed over a record line that cannot be read" with the log's path, the
// line's number (from 1) and the reason.
void warn_passed_over(std::string_view log_target, const std::filesystem::path& path,
                      std::uint64_t line, std::string_view reason);

// A line of a log that does not read as a record: its number (from 1,
// every line counted, blank ones included), why, its bytes as they stand
// (without the line feed), and how many records came before it.
struct UnreadableLine {
  std::size_t line = 0;
  std::string reason;
  std::string bytes;
  std::size_t records_before = 0;

  bool operator==(const UnreadableLine&) const = default;
};

// What a whole log's text holds: its records in file order and the lines
// passed over; for each record, the number of its line (from 1) and the
// fingerprint of that line (trimmed), in the records' order.
struct LogRecords {
  std::vector<StoredSessionRecord> records;
  std::vector<UnreadableLine> unreadable;
  std::vector<std::size_t> lines;
  std::vector<MessageFingerprint> fingerprints;
};

// The records of a whole log's text: lines split at "\n", each read by
// read_log_line (with its number and fingerprint). A line that does not read (one a crash cut
// short, at the end or before later records, one not UTF-8, one of another shape) costs only
// itself: it is passed over and listed in `unreadable`.
LogRecords stored_records_from_text(std::string_view text);

// The id of the first record of a whole log's text, as
// stored_records_from_text reads it (lines that do not read passed over),
// or none when that record has no id (or a blank one) or there is none.
// What identifies a log across rewrites: a rewrite keeps its records' ids
// and the lines passed over, a new session's first record has a new id.
std::optional<std::string> first_record_id_of_text(std::string_view text);

// The text of a log holding `records` and, byte for byte, the lines in
// `kept` that a reader passed over: each kept line stands before the
// record it stood before (by records_before), those that followed records
// no longer there come after the last record, in their order. Every line
// ends with a line feed.
std::string log_text(const std::vector<StoredSessionRecord>& records,
                     const std::vector<UnreadableLine>& kept = {});

// Calls `visit(block, source, ref)` for every image block of `value` stored
// by reference (an object of "type" "image" whose source is an object of
// "type" "file_ref" with a string "ref"), in document order, until a call
// fails. `visit` may replace the block.
base::Result<void, SessionError> for_each_stored_image(
    nlohmann::json& value,
    const std::function<base::Result<void, SessionError>(
        nlohmann::json& block, nlohmann::json& source, nlohmann::json& ref)>& visit);

// In `value`, at any depth, every object whose "type" is "image" and whose
// "source" is an object holding a "ref" string that is not blank after a
// Unicode trim gets, in that source, "type" "file_ref" and no "data"; the
// other members stay. Applying it twice changes nothing more.
void dehydrate_image_refs(nlohmann::json& value);

// The message as stored: its JSON form, dehydrated.
nlohmann::json message_to_storage_value(const ai::Message& message);

// Appends to `out` the JSON pointer (RFC 6901) of every object in `value`
// whose "type" member is the string "image", depth first, an object before
// its members, members in key order; `pointer` is the pointer of `value`
// itself ("" for the root).
void collect_image_block_pointers(const nlohmann::json& value, const std::string& pointer,
                                  std::vector<std::string>& out);

// One step of a JSON pointer for an object key: "~" written "~0", then "/"
// written "~1".
std::string escape_pointer_token(std::string_view key);

// Gives every record whose id is absent or blank after a Unicode trim a
// fresh id; returns how many it gave.
std::uint64_t fill_missing_record_ids(std::vector<StoredSessionRecord>& records);

}  // namespace tessaron::session
