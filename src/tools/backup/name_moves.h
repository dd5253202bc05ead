#pragma once

// How a rollback moves names on every file system a workspace may live on.
// Its guarantees rest on calls that only some file systems give:
//   - an exchange of two names (renameat2 RENAME_EXCHANGE): exFAT, FAT, NFS
//     and FUSE mounts without rename2 lack it;
//   - a rename that replaces nothing (RENAME_NOREPLACE): NFS and many FUSE
//     mounts lack it;
//   - hard links: FAT, exFAT and many FUSE mounts lack them, and
//     fs.protected_hardlinks refuses one to another user's file;
//   - a flush of the whole file system (syncfs) and of a folder (fsync):
//     some shared and FUSE folders refuse them.
// Each function below names what it rests on and what it does where that is
// missing; FileSystemLacks notes every absence met, for the answer.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/atomic_file.h"

namespace tessaron::tools::backup {

// A call a rollback found a file system not to offer.
enum class Lack {
  kExchange,     // renameat2 RENAME_EXCHANGE
  kNoReplace,    // renameat2 RENAME_NOREPLACE
  kLink,         // linkat
  kSyncfs,       // syncfs
  kFolderFlush,  // fsync of a folder
};

// The absences one rollback met, the first of each kind with where and why.
// Not thread-safe: one per rollback.
class FileSystemLacks {
 public:
  // Notes that `lack` was met at `where` (a path as answers show it) with
  // the system's `error`; only the first of each kind is kept.
  void note(Lack lack, const std::string& where, int error);
  bool met(Lack lack) const { return (met_ & bit(lack)) != 0; }
  // One sentence per absence met, in the order of Lack: where, what is
  // missing and why, and what the rollback did instead.
  std::vector<std::string> texts() const;

 private:
  static unsigned bit(Lack lack) { return 1u << static_cast<unsigned>(lack); }
  unsigned met_ = 0;
  std::vector<std::string> notes_ = std::vector<std::string>(5);
};

// Renames `from` (in the folder open at `from_dir`) to the name `to` in the
// folder open at `to_dir`, a folder of this rollback's own that only it
// writes into (the moved-aside folder, a holding folder it made): never
// replacing what stands at `to` (-1 with errno EEXIST). Rests on
// RENAME_NOREPLACE; where that is missing (noted in `lacks`, shown at
// `shown_dir`), `to` is looked at first and then renamed plainly, which is
// as safe in a folder no one else writes into. 0, or -1 with errno set.
int rename_into_own(base::FileOps& ops, int from_dir, const char* from, int to_dir, const char* to,
                    FileSystemLacks& lacks, const std::string& shown_dir);

// Puts the regular file `from` of the workspace folder open at `dir` at the
// name `to` of the same folder, only where `to` is free: what stands there
// (or comes meanwhile, a save by rename) is never replaced (-1 with errno
// EEXIST). Rests on RENAME_NOREPLACE; without it, a hard link made at `to`
// and then `from` unlinked; without links either (a file this process may
// not link), as move_back's last way: `to` created exclusively with no
// bits, `from`'s bytes copied in and flushed, its owner and bits given
// last, and only then `from` unlinked (a kill meanwhile leaves `from`
// whole, and at most a part without bits at `to`). Each absence
// is noted in `lacks`, shown at `shown_dir`. 0, or -1 with errno set;
// `from` stays unless it was placed. `made`, when given, receives the
// metadata of the file created at `to` where the last way made a new one
// (untouched otherwise: `from` itself stands there).
int place_at_free_name(base::FileOps& ops, int dir, const char* from, const char* to,
                       FileSystemLacks& lacks, const std::string& shown_dir,
                       struct stat* made = nullptr);

// Whether the file system of the folder open at `dir` puts a file at a
// free name without writing it again, tried once on `from` (a file of the
// rollback's own there) moved to the free name `probe` (recorded as its
// temporaries are) and back: true where a rename that replaces nothing or a
// hard link is offered, or where the try fails for another reason (each
// file then tries those ways itself). False where neither is offered (each
// absence noted in `lacks`): FUSE mounts such as sshfs. A file goes to its
// name there by an exclusive create filled in place (create_without_bits),
// so that it is written once.
bool puts_at_free_name_without_writing(base::FileOps& ops, int dir, const char* from,
                                       const char* probe, FileSystemLacks& lacks,
                                       const std::string& shown_dir);

// Moves an entry taken out of the workspace (any kind: a folder swapped in,
// a file that could not be kept aside) from `from` in `from_dir` back to
// its name `to` in the workspace folder `to_dir`, where that name is free;
// never replacing what stands there (-1 with errno EEXIST). Rests on
// RENAME_NOREPLACE; without it, a folder is renamed plainly (a rename of a
// folder replaces at most an empty folder, never content) and anything else
// is linked and then unlinked from `from`; without links either, `to` is
// looked at and `from` renamed there plainly: it goes back as it was taken
// out, by a rename, which needs no new space on a full disk. That rests on
// no save landing at `to` between the look and the rename (two calls in a
// row; such a file system offers nothing narrower). Only where `from` lies
// on another mount (EXDEV) is a regular file copied back: `to` created
// exclusively with no bits, checked to be empty,
// filled from `from` through an appending descriptor (another process's
// write is never written over), read back whole, flushed, given `from`'s
// owner and bits, and only then `from` unlinked (a failure removes the file
// made where it holds no more than `from`'s bytes, remove_made, and leaves
// `from`; a file that holds anything else stays at the name, as someone
// else's, and the call fails with EEXIST). `made`, where given, is told the file made
// before it is filled and may refuse it (false, errno set). 0, or -1 with
// errno set; `from` stays unless it went back.
int move_back(base::FileOps& ops, int from_dir, const char* from, int to_dir, const char* to,
              bool is_folder, FileSystemLacks& lacks, const std::string& shown_dir,
              const std::function<bool(const struct stat&)>& made = {});

// Removes the file a fallback made at `name` in the folder open at `dir`
// and filled from the file open at `source`, and never another: what
// stands at the name is renamed into `holding` (a folder of the rollback's
// own, open) as `held_name` first, and judged there by its bytes, never by
// a device or inode number (numbers are handed out again, and some FUSE
// mounts give one per path): without permission bits and holding the start
// of `source`, or the whole, or nothing, it goes; anything else (a save by
// rename meanwhile) goes back to its name by move_back. 0, or the errno
// value.
int remove_made(base::FileOps& ops, int dir, const std::string& name, int source, int holding,
                const std::string& held_name, FileSystemLacks& lacks, const std::string& shown_dir);

// Flushes the folder open at `dir` (a descriptor opened for reading). A
// flush the file system does not offer is noted in `lacks` and is no
// failure. 0, or the errno value of a flush that failed.
int flush_folder(base::FileOps& ops, int dir, FileSystemLacks& lacks, const std::string& shown);

}  // namespace tessaron::tools::backup
