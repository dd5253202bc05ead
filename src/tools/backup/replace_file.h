#pragma once

// Replacing a file a rollback puts back: the temporary written beside it
// (restore_temporaries.h) takes the file's place, and the version it
// replaces is kept (TakeOut). How it is done rests on what the file system
// offers (name_moves.h).

#include <sys/types.h>

#include <string>
#include <unordered_set>

#include "base/atomic_file.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/own_folders.h"
#include "tools/backup/rollback_plan.h"
#include "tools/backup/take_out.h"

namespace tessaron::tools::backup {

// The file systems (by device) where names could not be exchanged, or no
// hard link made: the files put back there are taken out first at once.
using TakeFirst = std::unordered_set<dev_t>;

// Renames the temporary `temporary` over the file `item` puts back, and
// keeps what it replaces (TakeOut). Where the file system exchanges names
// and a hard link can be had, the file at the name is linked into the
// moved-aside folder (or a holding folder beside it, across mounts) first,
// then the two trade places in one step, so the name always holds the old
// or the new file; what the exchange took out is what is judged, and when
// that is not the file linked (a save by rename came between), both are
// kept. Otherwise (no exchange, no link: exFAT, FAT, NFS, FUSE, another
// user's file under fs.protected_hardlinks) the file is taken out first,
// into the moved-aside or a holding folder, and only then the temporary put
// at the free name without replacing anything (place_at_free_name): a kill
// between leaves the old version aside and the new one at its recorded
// temporary's name, and a save at the name meanwhile is judged and taken
// out in its turn. No version is ever only at a temporary's name without a
// second name in the store's folders. `user_file_left` is set on the one
// failure that leaves the replaced file at the temporary's name (the trade
// back failed too): it must then stay there, never removed. `placed_id`
// is the temporary's file, and ends as the file put back.
base::Result<void, BackupError> replace_file(const Placed& item, const std::string& temporary,
                                             TakeOut& take_out, base::FileOps& ops,
                                             TakeFirst& take_first, bool& user_file_left,
                                             FileId& placed_id);

}  // namespace tessaron::tools::backup
