#pragma once

// The records of crash-safe session deletion: a delete intent is kept as a
// tombstone file "<tombstone id>.json" in ".delete-tombstones" under the
// sessions root and advanced phase by phase (session/deletion.h).
//
// A tombstone file is one pretty JSON object (two-space indent, no line feed
// at the end) with its keys in this order, optional ones left out when
// absent: "schema_version", "tombstone_id", "session_ids",
// "linked_session_id"?, "state", "requested_at", "retry_count",
// "last_error"?, "next_retry_at"?, "abandon_scratch", "scratch_root"?,
// "images_root"?, "channel_patch"?, "purged_at"?.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"

namespace tessaron::session {

// How long a "purged" tombstone still counts, in milliseconds of the
// system clock after its purged_at: within it the ids it names stay
// deleted, after it the tombstone is as good as gone.
inline constexpr std::uint64_t kTombstoneGraceMs = 60'000;

// The phases of a tombstone, in the order it passes them.
enum class SessionDeleteState : std::uint8_t {
  kPending,           // the record logs and compaction files are next
  kPrimaryDeleted,    // about to move on to the secondary phase
  kSecondaryPending,  // meta files, image and scratch directories are next
  kCleanupFailed,     // the third failed attempt happened; waits for a new intent
  kPurged,            // done; the file goes 60 s after purged_at
};

// "pending", "primary_deleted", "secondary_pending", "cleanup_failed",
// "purged".
std::string_view delete_state_text(SessionDeleteState state);
// The state named `text`, or nullopt.
std::optional<SessionDeleteState> delete_state_from_text(std::string_view text);

// The channel conversation of a deleted session, kept for the caller.
struct ChannelPatchSummary {
  std::optional<std::string> channel;
  std::optional<std::string> channel_ref;

  bool operator==(const ChannelPatchSummary&) const = default;
};

// The content of one tombstone file.
struct SessionDeleteTombstone {
  std::uint32_t schema_version = 1;
  // A UUID for tombstones made here; migrated ones may carry other ids. The
  // file name stem.
  std::string tombstone_id;
  // Normalised; the linked session included.
  std::vector<std::string> session_ids;
  // As the caller gave it (untrimmed).
  std::optional<std::string> linked_session_id;
  SessionDeleteState state = SessionDeleteState::kPending;
  // Milliseconds since the Unix epoch; set once.
  std::uint64_t requested_at = 0;
  // Failed phase attempts over both phases; a success never resets it.
  std::uint32_t retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> next_retry_at;
  bool abandon_scratch = false;
  std::optional<std::string> scratch_root;
  // The images root the deletion was asked with (absolute; canonical where
  // it resolved): whoever advances the tombstone removes the image folders
  // below it, whatever root its own store was opened with. Absent in
  // tombstones written before it was kept: then the advancing store's.
  std::optional<std::string> images_root;
  std::optional<ChannelPatchSummary> channel_patch;
  std::optional<std::uint64_t> purged_at;

  bool operator==(const SessionDeleteTombstone&) const = default;
};

// What callers are shown of a tombstone.
struct SessionDeleteStatus {
  std::string tombstone_id;
  std::vector<std::string> session_ids;
  std::optional<std::string> linked_session_id;
  SessionDeleteState state = SessionDeleteState::kPending;
  std::uint64_t requested_at = 0;
  std::uint32_t retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> next_retry_at;
  std::optional<ChannelPatchSummary> channel_patch;
  std::optional<std::uint64_t> purged_at;

  bool operator==(const SessionDeleteStatus&) const = default;
};

// What a caller asks to delete.
struct SessionDeleteIntentInput {
  std::vector<std::string> session_ids;
  std::optional<std::string> linked_session_id;
  std::optional<ChannelPatchSummary> channel_patch;
  bool abandon_scratch = false;
  std::optional<std::string> scratch_root;
};

enum class DeleteErrorKind { kIo, kSerialize, kJoin, kInvalidIntent };

// A failure of the deletion protocol.
struct DeleteError {
  DeleteErrorKind kind = DeleteErrorKind::kIo;
  std::string detail;

  static DeleteError io(std::string detail) { return {DeleteErrorKind::kIo, std::move(detail)}; }
  static DeleteError serialize(std::string detail) {
    return {DeleteErrorKind::kSerialize, std::move(detail)};
  }
  static DeleteError invalid_intent(std::string detail) {
    return {DeleteErrorKind::kInvalidIntent, std::move(detail)};
  }

  // "IO error: {}", "Serialize error: {}", "Join error: {}",
  // "invalid delete intent: {}".
  std::string text() const;
};

// The ten status fields of `tombstone`.
SessionDeleteStatus to_status(const SessionDeleteTombstone& tombstone);

// A status as a generic JSON object (keys sorted; absent optional members
// left out, also inside "channel_patch").
nlohmann::json to_json(const SessionDeleteStatus& status);

// The tombstone file's text (see the top of this file). Never fails; invalid
// UTF-8 is replaced.
std::string tombstone_text(const SessionDeleteTombstone& tombstone);

// Reads a tombstone file's text: keys in any order, unknown keys ignored
// (also inside "channel_patch"), null in an optional key is absent. A
// repeated key, a missing required key, an unknown state or a number that
// does not fit its field fails with the reader's text (ending
// " at line L column C"). Never throws.
base::Result<SessionDeleteTombstone> tombstone_from_text(std::string_view text);

// Each id trimmed of Unicode white space; blank ids and repeats (byte for
// byte, keeping the first) dropped; order kept.
std::vector<std::string> normalize_session_ids(const std::vector<std::string>& ids);

// Milliseconds since the Unix epoch by `clock`'s wall time; 0 before it.
std::uint64_t now_ms(const base::Clock& clock);

// True when `id` can name a file in the tombstone directory: not empty and
// free of "/" and NUL.
bool is_safe_tombstone_id(std::string_view id);

// Replaces the file at `path` by `contents` durably: parents made first
// (0777 before the umask); a temporary file beside it named after `path`
// with its extension replaced by "tmp.<pid>.<uuid>" (mode `mode` before the
// umask), written, flushed, renamed over `path`; the directory flushed
// (and the parents of folders made). A folder flush the file system does
// not offer (EINVAL, ENOTSUP) is no failure: the rename is all such a
// folder keeps. On a failure the temporary file is removed and the error
// names the step.
// Whether `name` has the form of write_file_durably's temporaries
// ("<stem>.tmp.<pid>.<uuid>"): what a writer killed before its rename left.
bool is_durable_temporary_name(std::string_view name);

base::Result<void, base::AtomicWriteError> write_file_durably(const std::filesystem::path& path,
                                                              std::string_view contents,
                                                              mode_t mode, base::FileOps& ops);

}  // namespace tessaron::session
