#pragma once

// Prompt-history recall: stepping through the user's earlier prompts across
// every session of a store, one prompt per step, "older" going back in
// time and "newer" coming forward again (SessionStore::prompt_history_step).
//
// Sessions are walked newest log first (modification time; logs without
// one last; ties in directory order), hidden ones (named by a deletion
// intent) left out. A cursor is a session id as listed (the log's file name
// without every trailing ".jsonl") and the byte offset of a prompt's line in
// that log. "older" reads the log backwards from the cursor in chunks of
// 8192 bytes, decoding each whole line with invalid UTF-8 replaced; "newer"
// reads forwards past the cursor's own line. A line that does not read as a
// record (not UTF-8 read forwards, or a line a crash cut short) is passed
// over with a warning naming the log and the line's number, as every reader
// of logs does. A cursor whose session is no longer listed starts the walk
// at the newest session, from its end (or its start).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "session/errors.h"
#include "session/types.h"

namespace tessaron::session {

// The prompt of one record-log line, read as every reader of logs reads
// it (read_log_line): none for a blank line, a record whose
// message's "role" is not "user", or one without text; the trimmed
// "displayText" that `supplements` give the trimmed record id when it is not
// blank; else the message's string content trimmed, or the trimmed texts of
// its "text" items joined by "\n". A line that is not a stored record (of
// the stored shape) fails with SessionError::deserialize.
base::Result<std::optional<std::string>, SessionError> parse_prompt_history_value(
    std::string_view line, const PromptHistorySupplements& supplements);

// The supplements of a meta file's text: {"messages": {record id:
// {"displayText": string|null}}} (each object may also be a one-element
// array; other members ignored). Anything else gives the empty map; never
// fails.
PromptHistorySupplements prompt_history_supplements_from_text(std::string_view text);

// One line met reading a log backwards: its text (one "\r" before the line
// feed dropped, invalid UTF-8 replaced), the offset of its first byte, and
// whether its bytes were UTF-8.
struct ReverseLine {
  std::string text;
  std::uint64_t offset = 0;
  bool utf8 = true;
};

// Reads the lines of the open file `fd` that end at or before `end`, last
// first, in chunks of at most 8192 bytes; a line is assembled whole before
// it is decoded. `visit` returns false to stop. When `end` lies inside the
// file after a byte other than "\n", the partial line before it is skipped.
// The empty text at `end` (when `end` starts a line) is the first line met.
// Fails with the errno of a failed read.
base::Result<void, int> read_lines_backwards(int fd, std::uint64_t end, std::uint64_t size,
                                             const std::function<bool(ReverseLine&)>& visit);

}  // namespace tessaron::session
