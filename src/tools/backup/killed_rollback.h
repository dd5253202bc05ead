#pragma once

// What a killed rollback left, found by the next rollback, or by the next
// begin-turn before its turn records anything: its holding folders, the
// files it made at users' names, and its moved-aside folders, all known by
// the records it wrote before it acted (restore_temporaries.h).

#include <filesystem>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/beneath.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/restore_temporaries.h"
#include "tools/backup/rollback_workspace.h"
#include "tools/backup/take_out.h"

namespace tessaron::tools::backup {

// The file `below` the session directory `session` (this one or another of
// the workspace: a killed rollback's), opened to be read without following
// a link on the way or at it, or its folder and name (`parent`) to move it
// by; none where it is missing or cannot be opened.
base::UniqueFd open_in_session(const std::filesystem::path& session, const std::string& below,
                               std::optional<base::BeneathEntry>* parent = nullptr);

// The records a rollback's holding and moved-aside folders are kept in.
// Their records are written through `temporaries`, which must outlive
// `aside`.
void record_folders(MovedAsideFolder& aside, const RestoreTemporaries& temporaries);

// Everything killed rollbacks left, found and listed before anything else
// changes: their holding folders emptied, the files they made and never
// finished taken away, their moved-aside folders listed.
// What was moved aside or removed is listed in `result`, and what was taken
// away in its notices. Fails at the first entry that could not be kept.
base::Result<void, BackupError> recover_what_was_left(const RestoreTemporaries& temporaries,
                                                      WorkspaceAccess& workspace, TakeOut& take_out,
                                                      base::FileOps& ops, RestoreResult& result);

}  // namespace tessaron::tools::backup
