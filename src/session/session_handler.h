#pragma once

// The request methods whose names begin with "session.":
//   session.list                {page?, per_page?}        -> {items, page, per_page, total}
//   session.load                {session_id, offset?, limit?} -> {limit, messages, offset, total}
//   session.load-records        {session_id, offset?, limit?} -> {limit, offset, records, total}
//   session.exists              {session_id}              -> true | false
//   session.append              {session_id, message}     -> {record_id}
//   session.append-all          {session_id, messages}    -> {appended, record_ids}
//   session.edit-message        {session_id, index, message} -> "ok"
//   session.delete-message      {session_id, index}       -> "ok"
//   session.fork                {session_id, from_index}  -> {new_session_id}
//   session.load-compaction     {session_id}              -> CompactionData | null
//   session.save-compaction     {session_id, summary, covered_message_count} -> "ok"
//   session.backfill-record-ids {session_ids}             -> {skipped_missing_session,
//                                  skipped_unchanged, updated, updated_records}
//   session.delete              {session_id}              -> "ok"
//   session.delete-intent       {session_ids, linked_session_id?, channel_patch?
//                                  {channel?, channel_ref?}, abandon_scratch?,
//                                  scratch_root?}          -> SessionDeleteStatus
//   session.list-delete-states  {session_ids?}            -> {items}
//   session.prompt-history-step {direction, cursor?, start_session_id?,
//                                  stop_session_id?, skip_value?} -> {item}
//   session.migrate-legacy-store {legacy_sessions_dir, legacy_images_dir,
//                                  target_sessions_dir, target_images_dir, ...}
//                                  -> LegacyStoreMigrationResult (no store opened)
// Every method also reads "sessions_dir" and "images_dir". Store failures
// are -3 with the error's text; parameter errors -2; other names -1
// "unknown session method: {}". A count parameter counts only as a JSON
// non-negative integer within 64 bits.

#include <stop_token>

#include "base/protocol.h"
#include "session/store.h"

namespace tessaron::session {

// The store of a request: "sessions_dir" and "images_dir" when they are
// JSON strings (used unchanged, "" included), else the defaults.
SessionStore resolve_store(const base::Request& request, const StoreServices& services);

// Answers one "session." request. `token` without a stop state means the
// request cannot be cancelled; with one, append, append-all, edit-message,
// delete-message, save-compaction, backfill-record-ids, delete,
// delete-intent and migrate-legacy-store race it. After a recorded
// deletion, `services.policy` (when set) forgets each requested id. Every
// outcome is a response. Thread-safe.
base::Response handle_session_request(const base::Request& request, std::stop_token token,
                                      const StoreServices& services);

// The counters of session.backfill-record-ids.
struct BackfillSummary {
  std::uint64_t updated = 0;
  std::uint64_t updated_records = 0;
  std::uint64_t skipped_missing_session = 0;
  std::uint64_t skipped_unchanged = 0;
};

// Fills missing record ids of each session in turn: a session that does not
// exist (or is pending deletion) is skipped as missing, one whose records
// all have ids as unchanged. The first failure ends the walk; a requested
// `stop` ends it before the next session (or before the next file operation).
base::Result<BackfillSummary, SessionError> backfill_sessions(const SessionStore& store,
                                                              const std::vector<std::string>& ids,
                                                              std::stop_token stop = {});

// The value of a count parameter: a JSON integer >= 0 within 64 bits, else
// nullopt (5.0, 1e2, -1, "3", null are absent).
std::optional<std::uint64_t> count_param(const base::Request& request, std::string_view name);

}  // namespace tessaron::session
