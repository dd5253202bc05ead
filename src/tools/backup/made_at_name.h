#pragma once

// Making a file at its name: where a file system offers neither a rename
// that replaces nothing nor a hard link (FUSE mounts such as sshfs), a file
// a rollback puts back gets no temporary; its name is created exclusively
// with no permission bits, recorded (restore_temporaries.h, `.made`
// records), filled once from the store's copy, and given its bits last.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/atomic_file.h"
#include "base/descriptor_budget.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/own_folders.h"
#include "tools/backup/restore_temporaries.h"
#include "tools/backup/rollback_plan.h"
#include "tools/backup/take_out.h"

namespace tessaron::tools::backup {

// How a file system puts a file at a free name, learnt once per rollback
// (puts_at_free_name_without_writing): by a rename or a link of the
// temporary written beside it, or by an exclusive create of the name
// filled in place.
enum class FreeNameWay { kMoveTemporary, kCreateAndFill };
using FreeNameWays = std::unordered_map<dev_t, FreeNameWay>;

// A file made at its name and filled (fill_at_name), waiting for its bits
// until the file system has its content.
struct MadeFile {
  base::HeldDescriptor fd;  // held through the budget until its bits are given
  std::shared_ptr<const base::HeldDescriptor> dir;
  std::string name;
  std::filesystem::path target;
  struct stat filled;  // the file as it was made, with the size its fill was checked to have
  struct stat source;  // the copy it was filled from: its owner, group and bits
};

// Puts `item` back where its file system offers neither a rename that
// replaces nothing nor a hard link (FUSE mounts such as sshfs), writing it
// once. What stands at its name is taken out first (kept as replace_file()
// keeps it). Then the file is recorded in `record` (its name, the copy it
// is to hold, the bits it gets, where the version it replaces is kept) and
// the record flushed; only then is the name created exclusively with no
// permission bits (create_without_bits: no one but a privileged process may
// open it), checked to be empty, and filled from the store's copy through
// an appending descriptor, so that another process's write is never
// overwritten; the file is then read back whole. One that holds anything
// but the copy (a privileged write or append) is taken out again, kept
// aside and listed, and the name made again. Its bits come last
// (finish_made), once the file system has its content. A fill that fails (a
// full disk) takes the file made away only where what is taken holds
// nothing but the start of the copy (take_back_made), and puts the version
// it replaced back at its name by a rename (move_back: no new space is
// needed); the error names where each version is. Where the file made
// could not be taken away, or the version could not go back to its free
// name, `record_stays` is set: its record (naming where that version is
// kept) must stay, so that the next rollback or begin-turn, in this server
// or another, finishes what this one could not. `spare` is a name
// of the folder recorded for this file as a temporary's and otherwise
// unused: a file taken back is renamed there, so that no folder need be
// made on a full disk. `recorded`: the file is already recorded, and the
// record flushed (record_made_ahead, for many files at once), so that only
// where the version it replaces is kept is added, unflushed (a crash that
// loses it leaves that version listed, not back at its name). `placed_id`
// ends as the file made.
base::Result<MadeFile, BackupError> fill_at_name(const Placed& item, const std::string& spare,
                                                 TakeOut& take_out, base::FileOps& ops,
                                                 const RestoreTemporaries& temporaries,
                                                 RestoreTemporaries::MadeRecord& record,
                                                 bool recorded, const RollbackHook& hook,
                                                 FileId& placed_id, bool& record_stays);

// Records the files `items` are to be made at their names, in one entry
// each and one flush (each name, the copy it is to hold, and that copy's
// bits as the plan looked at it), before any of them is made: one flush for
// many files rather than one per file. Fails with the error of looking at a
// copy the plan did not look at (named by the copy) or of writing the
// record; then none is recorded as ahead.
// Without `flush`, the record is written but not flushed: the caller
// flushes it (with the file system it lies on) before any of them is made.
base::Result<void, BackupError> record_made_ahead(const std::vector<const Placed*>& items,
                                                  MovedAsideFolder& aside,
                                                  const RestoreTemporaries& temporaries,
                                                  RestoreTemporaries::MadeRecord& record,
                                                  bool flush = true);

// Gives the files made at their names (fill_at_name) their owner and bits,
// those of the copies they hold, now that the file system has their
// content. A file no longer at its name (a save took it) is nobody's and
// is left; a file written to since its fill was checked was written whole
// first, and keeps what was written (an edit after the rollback). Fails
// with "<path>: <text> (the copy put back there has no permission bits;
// the next rollback or begin-turn takes it away)": its record then stays.
base::Result<void, BackupError> finish_made(std::vector<MadeFile>& made, base::FileOps& ops,
                                            bool& record_stays);

}  // namespace tessaron::tools::backup
