#pragma once

// The request methods through which the host drives checkpoints:
//   "backup.begin-turn"  {"turn_id", "workspace"}  -> {"ok": true}
//   "backup.list-turns"  {"workspace"?}            -> {"turns": [ids],
//                          "incomplete_turns"?: [ids]}
//   "backup.rollback"    {"turn_id", "workspace"}  -> {"removed": [paths],
//                          "restored": [paths], "rolled_back_turns": [ids],
//                          "incomplete_turns"?: [ids]}
// "incomplete_turns" is there only when it names a turn: one that could not
// record everything (BackupManager::incomplete_turns).

#include "base/protocol.h"
#include "tools/backup/backup_sessions.h"

namespace tessaron::tools::backup {

// Answers one request whose method begins with "backup.", dispatching by
// exact name; any other name gets -1 "unknown backup method: " + name.
// Every outcome is a response; never throws (apart from std::bad_alloc).
// Events go to the process-wide logger. Thread-safe.
base::Response handle_backup_request(const base::Request& request, BackupSessions& sessions);

// Starts a turn in the workspace's session, creating the session on first
// use, and a new one when the workspace path leads to another directory
// than the session's (BackupSessions::ensure_current). Errors: -2 "missing
// params", "missing params.turn_id", "missing params.workspace" (a member
// that is not a string counts as missing), "invalid params.turn_id" (the
// id holds "/" or NUL); -3 "failed to initialize backup manager", also when
// the workspace is gone (logged as "backup: begin-turn refused" with
// turn_id and error). Logs "backup: turn started" (turn_id).
base::Response handle_begin_turn(const base::Request& request, BackupSessions& sessions);

// The recorded turns of the workspace's session, ascending by bytes, and
// its incomplete turns; an empty list without params, without a string
// "workspace" or without a session (none is created). A failed listing: -3 "list-turns failed: " +
// text, logged as "backup: list-turns failed" (error).
base::Response handle_list_turns(const base::Request& request, BackupSessions& sessions);

// Rolls the workspace back to the end of the given turn (see
// BackupManager::restore_to_turn). Parameter errors as for begin-turn;
// -3 "no backup session active" when no session can be had; -3 "rollback
// failed: " + text on failure (also when the workspace path no longer
// leads to the session's directory), logged as "backup: rollback failed"
// (turn_id, error). Success is logged as "backup: rollback complete"
// (turn_id, restored, removed, rolled_back: counts; and incomplete, the
// count of incomplete turns, when there is one).
base::Response handle_rollback(const base::Request& request, BackupSessions& sessions);

}  // namespace tessaron::tools::backup
