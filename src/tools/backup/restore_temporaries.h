#pragma once

// The temporary files that a rollback makes beside the files it puts back
// (write_restore_temporary), and the records that let a later rollback remove
// those that a killed restore left behind. A temporary is recorded in the
// session directory (the record flushed) before it is made. A user's file
// never goes because its name looks like one: one no whole record names
// (an older build kept none; a crash cuts a record short) goes only where
// its bytes are all in the store (killed_rollback.h, remove_left_temporaries).

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// The temporaries of one checkpoint session. Its records live in the
// "restoring" directory of the session directory, one file per batch of
// temporaries, named by the batch's random part ("<random>.temporaries"; an
// older build's is the random part alone); a record holds the process id and
// the process's start time (a pid alone repeats: a server restarted as pid 1
// of a container), and for each temporary the device and inode of the
// directory it goes into, its name, and the copy it is written from (below
// the session directory; older builds' records do not say). A record whose name is not the form
// prepare() gives for its pid and its own random part is ignored. The rollbacks of one session
// exclude one another (BackupManager), so none of this session's records belongs to a restore that
// is running. One object serves one rollback at a time: sweep() is not thread-safe.
class RestoreTemporaries {
 public:
  // `session_fd`, when given (>= 0), is the session directory held open
  // (O_PATH is enough; it must outlive this object): the records are then
  // made and removed only through it, never through the path, so a link
  // swapped in for the checkpoint store never leads them elsewhere, and the
  // "restoring" directory must be a private directory of this user
  // (open_private_dir_at).
  explicit RestoreTemporaries(std::filesystem::path session_dir, int session_fd = -1);

  // A temporary about to be made.
  struct Pending {
    std::string name;              // the temporary's name in its directory
    std::filesystem::path record;  // the record, removed by done()
  };

  // Picks the temporary's name for the file `name` in the directory open at
  // `dir_fd`, "<name>.<n>.tessaron-restore.<pid>.<16 hex digits>.tmp" (n
  // the file's place in its batch, so that no two differ only in letter
  // case; the name cut at a UTF-8 boundary so that the whole fits
  // NAME_MAX), and records
  // it. Fails with the error of writing the record (kOs); then no temporary
  // may be made.
  base::Result<Pending, BackupError> prepare(int dir_fd, const std::string& name) const;

  // A batch of temporaries about to be made, in one record.
  struct PendingBatch {
    std::vector<std::string> names;  // the temporaries' names, in the order asked
    std::filesystem::path record;    // removed by done()
  };

  // prepare() for many files at once (each a directory open at its fd and
  // the file's name there), in one record written once and flushed, with
  // the folder that names it, before any temporary is made. The names share
  // one random part. `copies`, where given, are the checkpoint copies
  // (below the session directory) the temporaries are written from, one
  // per file in order: recorded with them, so that what a kill leaves of
  // one is judged against its own copy by whichever session comes next.
  base::Result<PendingBatch, BackupError> prepare_all(
      const std::vector<std::pair<int, std::string>>& files,
      const std::vector<std::string>& copies = {}) const;

  // The temporaries are gone (renamed over their files, or removed after a
  // failure): their record goes too. Best effort.
  void done(const Pending& pending) const;
  void done(const PendingBatch& batch) const;

  // What a temporary was written from, as its record says: the copy
  // `copy` below the session directory `session` (the session whose
  // record it is); `copy` is empty where the record does not say (one of
  // an older build).
  struct WrittenFrom {
    std::filesystem::path session;
    std::string copy;
  };
  using Dispose = std::function<bool(const std::string& temporary, const WrittenFrom& from)>;
  // Removes from the directory open at `dir_fd` the temporaries recorded for
  // that directory (by device and inode) whose restore has ended: those of
  // this session, and those of another session of the same workspace (the
  // session directory's siblings) whose process is gone (no process of that
  // pid, or one that started at another time), as a process killed
  // in the middle of a restore leaves them. Only a regular file at exactly
  // the recorded name is removed; its record goes with it. Best effort:
  // what cannot be read or removed stays, silently. The records are read
  // once, at the first sweep or left_holdings; a record goes once every temporary it names
  // has gone. A temporary that is its file's only name may hold a version
  // a killed restore had just traded out of a file's place: it is given to
  // `dispose`, where given, with what its record says it was written from,
  // which keeps what it must and answers whether the name is gone; the
  // rest are unlinked.
  void sweep(int dir_fd, const Dispose& dispose = {}) const;

  // The name of the file a temporary's name was made for (as prepare_all
  // gives it: cut where the whole would not fit), or empty when `temporary`
  // does not have that form.
  static std::string file_name_of(const std::string& temporary);

  // A holding folder (".tessaron-held.<uuid>") a rollback makes beside a
  // file it takes out across mounts, recorded before it is made, in
  // "<random>.held" beside the temporaries' records: the process (pid and
  // start time), the device and inode of the workspace folder it is made
  // in, that folder's path below the workspace, its name, and what the
  // rollback's placeholders hold (is_placeholder; a record of an older
  // build has none).
  struct Holding {
    std::string record;             // the record's name
    std::filesystem::path session;  // the session directory it lies in
    dev_t dev = 0;
    ino_t ino = 0;
    std::string relative_dir;  // "" for the workspace itself
    std::string name;
    std::string token;  // empty: none recorded
    // Cut short by a crash (a record of an older build, which did not
    // flush it before the folder was made): `token` is only its start, and
    // where `name_cut`, `name` is only the start of the folder's name.
    bool token_cut = false;
    bool name_cut = false;
    // Cut short before it names where the folder lies (an older build's,
    // not flushed before the folder was made): only `record`, `session`
    // and `written` (when the record was last written) are known; the
    // folder is found by its name (killed_rollback.h).
    bool unplaced = false;
    struct timespec written {};
  };
  // Records a holding folder about to be made, and `token`, the record
  // flushed with its folder; gives the record's name, or the error of
  // writing or flushing it (then no folder may be made).
  base::Result<std::string, BackupError> record_holding(int dir_fd, const std::string& relative_dir,
                                                        const std::string& name,
                                                        const std::string& token) const;
  // The holding folder of `record` is gone: so is its record. Best effort.
  void forget_holding(const std::string& record) const;
  // The holding folders recorded by this session's rollbacks, and by those
  // of another session of the workspace whose process is gone: what a
  // killed rollback left, for the next one to empty into its moved-aside
  // folder. Records that cannot be read are passed over. Read once, with
  // the temporaries' records (sweep).
  std::vector<Holding> left_holdings() const;
  // The names of the holding folders that records of rollbacks still
  // running name (read with left_holdings): never another's to empty.
  std::vector<std::string> live_holdings() const;

  // A file a rollback makes at a user's name where the file system can put
  // one there no other way (neither a rename that replaces nothing nor a
  // hard link): recorded, and the record flushed, before the name is
  // created exclusively with no permission bits; filled from the store's
  // copy; given its bits last. What stands at a recorded name after a kill
  // is judged by its bytes against the copy, never by a device or inode
  // number (file systems hand them out again; some FUSE mounts give one
  // per path).
  struct Made {
    std::string relative;  // its path below the workspace (folder and name)
    std::string source;    // the copy it is to hold, below its session directory
    mode_t mode = 0;       // the bits, owner and group it gets once whole
    uid_t uid = 0;
    gid_t gid = 0;
    // Where the version it replaced was kept when the record was written,
    // below the session directory ("moved-aside/..."); empty when none
    // was, or it lies elsewhere.
    std::string replaced;
    // Read from a record of an older build, which wrote no bits, owner or
    // group: the file made gets those of its copy, as that build gave them.
    // Its `source` is empty where that build was putting back a version
    // of the user's, not a copy of the store.
    bool bits_of_copy = false;
    // An entry a crash or kill cut short after its path (a build that did
    // not flush it before the name was made, or one that added to it
    // unflushed): the name may have been made all the same. Only a file
    // without bits is judged there, against `source` where it is whole, or
    // else against the copies the session holds for the path; it gets the
    // copy's bits (bits_of_copy).
    bool cut = false;
    // Named by no entry (read as one cut short): a path the session holds
    // a copy for, where a build may have made a file before its entry was
    // written, or whose entry a crash cut before its path was whole.
    bool unnamed = false;
  };
  // The record of the files one batch makes ("<random>.made" beside the
  // temporaries' records: the process, then one entry per file, each
  // written whole by one append and flushed before its name is created).
  // Move-only; the record goes with done().
  class MadeRecord {
   public:
    MadeRecord() = default;
    bool open() const { return fd_.valid(); }

   private:
    friend class RestoreTemporaries;
    base::UniqueFd fd_;
    std::string name_;
  };
  // Starts the record of a batch's made files, flushed with its folder; the
  // error of writing it (then nothing may be made).
  base::Result<MadeRecord, BackupError> begin_made() const;
  // Appends the entries `made` to `record` in one write and, where `flush`,
  // flushes it (fdatasync; a flush the file system does not offer counts
  // as done); the error of the write or the flush (then none of their names
  // may be created). A kill or a crash cuts at most the entry being
  // written, which a reader passes over: its name was not created yet. An
  // entry not flushed may be lost to a crash (not to a kill): only one that
  // adds to a flushed entry for the same file (where the version it
  // replaced is kept) may go unflushed.
  base::Result<void, BackupError> add_made(MadeRecord& record, const std::vector<Made>& made,
                                           bool flush = true) const;
  // Every file of `record` has its bits, or is gone: the record goes.
  void done(MadeRecord& record) const;

  // The moved-aside folder `folder` (its name below "moved-aside") of a
  // rollback about to make it, recorded ("<random>.aside") with what the
  // rollback's placeholders hold (`token`, is_placeholder) so that what a
  // killed rollback moved there, and never answered, is listed by the
  // next, and a placeholder it left is not. The record is flushed with its
  // folder. Gives the record's name, or the error of writing or flushing it.
  base::Result<std::string, BackupError> record_aside(const std::string& folder,
                                                      const std::string& token) const;

  // What a killed rollback left: its records of made files and of
  // moved-aside folders, as left_holdings finds them. `session` is the
  // session directory the record belongs to (sources and folders are named
  // below it); `record` names the record for forget_record.
  struct LeftMade {
    std::string record;
    std::filesystem::path session;
    std::vector<Made> files;
  };
  struct LeftAside {
    std::string record;
    std::filesystem::path session;
    std::string folder;  // below the session's "moved-aside"
    std::string token;   // what its placeholders hold; empty: none recorded
    // `token` is only the start of it (the record was cut short by a crash).
    bool token_cut = false;
    // Written by a build whose take made an empty file (0600) at the place
    // before it renamed the entry over it: no token, and such a file may be
    // a placeholder a kill left (killed_rollback.h judges it).
    bool older = false;
  };
  std::vector<LeftMade> left_made() const;
  std::vector<LeftAside> left_asides() const;
  // Whether any record of a killed rollback (temporaries aside) is left in
  // the workspace's sessions: a look that reads no record.
  bool anything_left() const;
  // A test's hand on a record being written, in this process: called with
  // the record's name once its file is made under its writing name and
  // before anything is written to it. Set it before any rollback runs.
  using WritingHook = std::function<void(const std::string& record)>;
  static void set_writing_hook(WritingHook hook);

  // The session directory whose records these are.
  const std::filesystem::path& session_dir() const { return session_dir_; }
  // The record named `record` (as the lists above name it) is dealt with.
  void forget_record(const std::string& record) const { forget_holding(record); }

 private:
  // The "restoring" directory, held open (made when `make`); nullptr when
  // it is not there or cannot be opened.
  base::UniqueFd* records_dir(bool make) const;
  struct Loaded;
  // The records of ended restores and the holding folders left, read once
  // (at the first sweep or left_holdings).
  const Loaded& load() const;
  // Removes a record this object made.
  void remove_record(const std::filesystem::path& record) const;
  std::filesystem::path session_dir_;
  int session_fd_ = -1;
  mutable std::shared_ptr<Loaded> loaded_;  // by load()
  // The "restoring" directory, reached from session_fd_ at the first
  // prepare.
  mutable std::shared_ptr<base::UniqueFd> records_;
};

// The start time of process `pid` ("self" or its number), in clock ticks
// since boot: field 22 of /proc/<pid>/stat. 0 where it cannot be read.
unsigned long long process_start_time(const std::string& pid);

}  // namespace tessaron::tools::backup
