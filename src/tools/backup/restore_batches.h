#pragma once

// The batches a rollback puts files back in: at most 8,192 files in as many
// directories as the process's descriptor budget has room for (at most
// 400) at a time, each
// batch's temporaries under one record and the file system flushed twice
// per batch, not twice per file.

#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/own_folders.h"
#include "tools/backup/restore_temporaries.h"
#include "tools/backup/rollback_plan.h"
#include "tools/backup/rollback_workspace.h"
#include "tools/backup/session_store.h"
#include "tools/backup/take_out.h"

namespace tessaron::tools::backup {

// Puts every planned copy back, in batches of at most 8,192 files in at
// most 400 directories (each held open for its batch through the process's
// descriptor budget, base/descriptor_budget.h: fewer where it has no room). `swept`
// holds the directories already cleared of temporaries of killed restores.
// The store is checked before each batch reads from it or records into it.
// What a batch put back is listed in `result.restored` as it goes; a
// failure stops at that file with its error, and what is done stays done.
base::Result<void, BackupError> restore_all(const std::vector<const Planned*>& restores,
                                            WorkspaceAccess& workspace, const SessionStore& store,
                                            const RestoreTemporaries& temporaries,
                                            base::FileOps& ops, TakeOut& take_out,
                                            RestoreResult& result, FileIdSet& swept);

}  // namespace tessaron::tools::backup
