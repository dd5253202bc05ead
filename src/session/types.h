#pragma once

// The records with which stored conversations and the outcome of a run are
// exchanged: one stored message, the summary of a session, the saved
// compaction summary, one prompt-history entry with its position, and the
// reason an agent run ended.
//
// Every record converts to a generic JSON value (`to_json`, keys in ascending
// byte order, optional members left out when absent; never fails). Counts and
// offsets are unsigned 64-bit. Timestamps are RFC 3339 texts chosen by the
// session store.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/message.h"
#include "base/result.h"

namespace tessaron::session {

// One message of a session. JSON keys: "message", "record_id" (left out when
// absent), "ts".
struct SessionRecord {
  // Identifier of the record within its session; records from older files
  // may have none.
  std::optional<std::string> record_id;
  // When the record was appended.
  std::string ts;
  ai::Message message;

  bool operator==(const SessionRecord&) const = default;
};

// The summary of one session. JSON keys: "created_at", "message_count",
// "session_id", "updated_at".
struct SessionMeta {
  std::string session_id;
  std::string created_at;
  std::string updated_at;
  std::uint64_t message_count = 0;

  bool operator==(const SessionMeta&) const = default;
};

// The compaction summary saved for a session. JSON keys:
// "covered_message_count", "summary", "updated_at" (left out when absent).
struct CompactionData {
  // The summary of the older part of the conversation.
  std::string summary;
  // How many leading messages of the session the summary replaces.
  std::uint64_t covered_message_count = 0;
  // When the summary was saved.
  std::optional<std::string> updated_at;

  bool operator==(const CompactionData&) const = default;
};

// A position in the prompt history. JSON keys: "offset", "session_id".
struct PromptHistoryCursor {
  // The session that holds the prompt.
  std::string session_id;
  // The prompt's position within that session, as the session store counts.
  std::uint64_t offset = 0;

  bool operator==(const PromptHistoryCursor&) const = default;
};

// One earlier user prompt offered for recall. JSON keys: "cursor", "value".
struct PromptHistoryEntry {
  // The prompt text.
  std::string value;
  // Where the prompt stands, to continue the recall from it.
  PromptHistoryCursor cursor;

  bool operator==(const PromptHistoryEntry&) const = default;
};

// Which way a prompt-history step goes: towards earlier prompts or back
// towards later ones.
enum class PromptHistoryDirection { kOlder, kNewer };

// "older" or "newer".
std::string_view prompt_history_direction_text(PromptHistoryDirection direction);

// The display texts that a session's meta file gives its messages: record
// id -> "displayText" (nullopt when the supplement has none).
using PromptHistorySupplements = std::map<std::string, std::optional<std::string>>;

// Why an agent run ended.
enum class AgentEndReason { kCompleted, kMaxTurns, kAborted, kError };

// The wire text of `reason`: "completed", "max_turns", "aborted", "error".
std::string_view agent_end_reason_text(AgentEndReason reason);

nlohmann::json to_json(const SessionRecord& record);
nlohmann::json to_json(const SessionMeta& meta);
nlohmann::json to_json(const CompactionData& data);
nlohmann::json to_json(const PromptHistoryCursor& cursor);
nlohmann::json to_json(const PromptHistoryEntry& entry);
// A JSON string: the wire text of `reason`.
nlohmann::json to_json(AgentEndReason reason);

// The text of the compaction summary file: pretty JSON with the keys in
// declaration order ("summary", "covered_message_count", then "updated_at"
// only when present), each on its own line indented by two spaces, and no line
// feed after the closing brace. Never fails; invalid UTF-8 is replaced.
std::string compaction_file_text(const CompactionData& data);

// Reads the compaction summary file's text, strictly: exactly one JSON value,
// an object with "summary" (string) and "covered_message_count" (u64)
// required and "updated_at" optional (missing or null is absent); other keys
// are ignored, a declared key given twice fails with "duplicate field `k`".
// Also accepts the positional form [summary, covered_message_count,
// updated_at]; a shorter array fails with "invalid length N, expected struct
// CompactionData with 3 elements". Every error text ends with
// " at line L column C". Never throws.
base::Result<CompactionData> compaction_data_from_text(std::string_view text);

// Reads a cursor from request parameters: an object with "session_id"
// (string) and "offset" (u64), both required; other keys are ignored. Also
// the array [session_id, offset]; another length fails with "invalid length
// N, expected struct PromptHistoryCursor with 2 elements". Any other value
// fails with "invalid type: ..., expected struct PromptHistoryCursor". Never
// throws.
base::Result<PromptHistoryCursor> prompt_history_cursor_from_json(const nlohmann::json& value);

// Reads a direction: the string "older" or "newer", or an object whose one
// member is named so (its value null). Another name fails with "unknown
// variant `x`, expected `older` or `newer`"; another kind with "invalid
// type: ..., expected string or map". Never throws.
base::Result<PromptHistoryDirection> prompt_history_direction_from_json(
    const nlohmann::json& value);

}  // namespace tessaron::session
