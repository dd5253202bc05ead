#pragma once

// `BackupManager`: the checkpoint session of one workspace. It keeps, turn by
// turn, the earlier state of the workspace files that tools change, so that
// the host can later undo whole turns.
//
// On disk, below the per-user "checkpoints" directory:
//   <workspace hash, 16 hex digits>/<session UUID v4>/turn-<turn id>/
//       manifest.json          the turn's Manifest
//       originals/<copy name>  saved copies (PathKey::copy_name)
//       restoring/<random>     records of the temporaries of restores
//                              (RestoreTemporaries)
// Every directory the session creates is private to the user (0700).
//
// Thread-safety: all methods may be called concurrently. The records lock
// is taken first: shared by every save, snapshot and commit for as long as
// it works on the session's files, exclusive by a rollback for as long as
// it reads manifests, undoes changes and removes turn directories, so that
// nothing is recorded into a turn while a rollback removes it. Below it,
// held only for short in-memory sections: the current turn's lock, the
// SaveLedger's mutex and the manifest mutex (held while one manifest is read
// and rewritten). No two of these three are ever held at once. A path that
// is being recorded or copied is marked busy in the ledger; whoever holds
// such a mark (always under the shared records lock) may take the manifest
// mutex, never the other way round.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/manifest.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/own_folders.h"
#include "tools/backup/save_ledger.h"
#include "tools/backup/session_store.h"
#include "tools/backup/undone_turns.h"
#include "tools/backup/workspace_root.h"
#include "tools/backup/workspace_snapshot.h"

namespace tessaron::tools::backup {

// A file a rollback moved out of the workspace instead of removing it.
struct MovedAside {
  std::filesystem::path path;  // where it was
  std::filesystem::path to;    // where it is now, below the session directory

  friend bool operator==(const MovedAside&, const MovedAside&) = default;
};

// What a rollback did.
struct RestoreResult {
  std::vector<std::filesystem::path> restored;  // files whose copy was put back, in order
  // Files taken out that held nothing to keep, in order: empty, the same
  // bytes as a copy the store keeps for the path, or a FIFO, socket or device.
  std::vector<std::filesystem::path> removed;
  // Every other file taken out of the workspace (created by the undone
  // turns, or in the way of a file put back), in order: moved aside.
  std::vector<MovedAside> moved_aside;
  std::vector<std::string> rolled_back_turns;  // undone turn ids, ascending by bytes
  // The turns begun after the target that could not record everything
  // (BackupManager::incomplete_turns), ascending by bytes: what they
  // changed and did not record is not undone.
  std::vector<std::string> incomplete_turns;
  // What the rollback met that answers must know of: a call a file system
  // did not offer, where, why and what was done instead (name_moves.h), and
  // two recorded names that are one file where a file system folds case.
  std::vector<std::string> notices;
};

// What a begin-turn found that killed rollbacks left (BackupManager::
// begin_turn): what they moved aside and never answered, and what of
// theirs it took away.
struct TurnBegun {
  std::vector<MovedAside> moved_aside;
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> notices;
};

// The steps at which a test may hold a rollback (set_rollback_hook), each
// given the path of the entry concerned.
enum class RollbackStep {
  kJudged,    // the entry was looked at and is about to be taken out or replaced
  kTaken,     // it was taken out of the workspace, and is about to be judged,
              // compared, copied or removed
  kRecorded,  // a file to be made at its name (where no other way puts one
              // there) is recorded, the record flushed, and the name is about
              // to be created
  kMade,      // a file was made at its name (with no bits, recorded) and is
              // about to be filled (where no other way puts one there)
};
using RollbackHook = std::function<void(RollbackStep, const std::filesystem::path&)>;

// True when `turn_id` can name a turn directory: it is valid UTF-8 and holds
// no "/" and no NUL byte. The empty id is valid.
bool is_valid_turn_id(std::string_view turn_id);

class BackupManager {
 public:
  // Starts a new session for `workspace` in a fresh directory named by a
  // random UUID v4 below the workspace hash of the path exactly as given
  // (workspace_hash), creating missing parents. The workspace is fixed
  // first (WorkspaceRoot::fix): every later step acts on that directory,
  // and a path that leads elsewhere later is refused (check_current).
  // `own_folders` are the runtime's own folders and files besides the
  // "checkpoints" directory, which is always one (OwnFolders); the per-user
  // ".tessaron" directory itself is not, so a session scratch workspace
  // inside it gets checkpoints. The "checkpoints" directory, the workspace directory
  // and the session directory, found or made, must each be a real directory
  // of the effective user that group and others cannot write
  // (check_private_dir). Fails with kNotFound "cannot resolve home
  // directory" when there is no home directory, with the error of fixing
  // the workspace (then nothing is created), with the error of that check,
  // or with the operating-system error of the directory creation. Every
  // call makes a new session. `clock` gives the manifests' "started_at" and
  // must outlive the manager. `ops` is the seam of the writes into the
  // checkpoint folder (its directories, copies and manifests); it must
  // outlive the manager.
  static base::Result<std::shared_ptr<BackupManager>, BackupError> create_session(
      const std::filesystem::path& workspace,
      const std::vector<std::filesystem::path>& own_folders = {},
      const base::Clock& clock = base::real_clock(), base::FileOps& ops = base::posix_file_ops());

  // A manager of the fixed `root` over an existing session directory.
  // `store` is the checkpoint store that holds it (create_session's
  // "checkpoints" directory): the directories from there down to the
  // session directory are checked before every save, snapshot and commit
  // (SessionStore); empty, the session directory alone is. Prefer
  // create_session.
  BackupManager(WorkspaceRoot root, std::vector<std::filesystem::path> own_folders,
                std::filesystem::path session_dir, const base::Clock& clock = base::real_clock(),
                base::FileOps& ops = base::posix_file_ops(), std::filesystem::path store = {});
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // The workspace exactly as given to create_session.
  const std::filesystem::path& workspace() const { return root_.workspace(); }
  // The workspace's canonical path when the session was made; records name
  // files below it.
  const std::string& workspace_canonical() const { return root_.canonical(); }
  const std::filesystem::path& session_dir() const { return session_dir_; }
  // session_dir / ("turn-" + turn_id).
  std::filesystem::path turn_dir(std::string_view turn_id) const;

  // Makes `turn_id` the current turn, replacing any earlier one, and notes
  // its place in the order turns are begun (1, 2, ... per session; a turn
  // begun again takes a new place) and the time it began (the clock's
  // system time; its first record writes it into the manifest). Touches
  // neither the saved paths nor, unless a rollback was killed, the disk:
  // first, before the turn can record anything, what a killed rollback of
  // any session of the workspace left (its records, RestoreTemporaries) is
  // found as the next rollback finds it: holding folders emptied into the
  // moved-aside folder, the files it made at users' names and never gave
  // their bits taken away, and what it moved aside listed, in the result.
  // Fails with kInvalidInput (and changes nothing) when the id is not
  // valid (is_valid_turn_id); a failure of that search is logged and the
  // turn begins all the same.
  base::Result<TurnBegun, BackupError> begin_turn(std::string turn_id);
  // The current turn, if a turn has begun.
  std::optional<std::string> current_turn() const;

  // The ids of the turns that recorded something (a "turn-<id>" entry that
  // holds a "manifest.json"), ascending by bytes. A missing or unreadable
  // session directory gives an empty list; a failed listing an error.
  base::Result<std::vector<std::string>, BackupError> list_turns() const;

  // The paths whose earlier state `turn_id` has recorded.
  PathKeySet saved_paths(const std::string& turn_id) const;

  // The turns of this session that could not record everything: a save, a
  // snapshot or a commit of theirs failed (after the turn had begun), or a
  // file their run changed could not be saved first. Ascending by bytes.
  // A rollback cannot undo what such a turn did not record. The mark stays
  // for the life of the session.
  std::vector<std::string> incomplete_turns() const;

  // Fails as WorkspaceRoot::check_current does when the workspace path no
  // longer leads to the session's directory (removed, moved aside, replaced
  // or re-pointed).
  base::Result<void, BackupError> check_current() const { return root_.check_current(); }

  // Fails as SessionStore::check does when the checkpoint store no longer
  // is as it was when the session was made (a link swapped in, the session
  // directory removed or replaced, made writable by others).
  base::Result<void, BackupError> check_store() const { return store_.check(); }

  // Records the state of one file in the current turn just before a tool
  // writes it: an existing file's content is copied into the turn's
  // "originals" and a "modify" change is recorded; a file that does not
  // exist (ENOENT, ENOTDIR, or a directory on the way missing or no longer
  // a directory) gets a "create" change. The path is resolved first: an
  // existing file to its canonical path (canonicalize_or_normalize), a
  // missing one to where creating it would put it (base::resolve_physical);
  // the file is then reached below the session's workspace directory
  // without following a link, and only the regular file found there is
  // copied (copy_checked_file). The first save of a path in a turn wins:
  // later saves of it do nothing; a save of a path that another thread is
  // saving waits for it; a failed save lets the next one try again. A
  // "modify" also records the directories on the way to the file
  // (WorkspaceRoot::directories_on_the_way) that the turn has not recorded
  // yet. Fails with kInvalidInput "no active turn — call begin_turn() first" before
  // any begin_turn; with kInvalidInput "<path> is outside the workspace
  // <workspace>" when the resolved path does not lie below the workspace's
  // canonical path, since a rollback touches nothing outside it; with the
  // error of check_current when the workspace path no longer leads to the
  // session's directory; with
  // "<dir> is a symbolic link, not followed" for a directory on the way
  // that is one; with kInvalidInput "<path> is not a regular file"; with
  // the error of a metadata read that cannot tell whether the file exists;
  // with the error of the directory creation, the copy or the manifest.
  // Every failure after the turn is known marks it incomplete.
  base::Result<void, BackupError> save_before_write(const std::filesystem::path& path);

  // Takes a snapshot of the session's workspace directory before a process
  // run (see scan_and_stage_workspace), recording into the current turn.
  // Gives nothing (and no error) when no turn is current. Fails, and marks
  // the current turn incomplete, when the workspace path no longer leads to
  // the session's directory (check_current), when the turn's "originals"
  // directory cannot be created, or when the workspace directory's entries
  // cannot be read. The snapshot's copies stay reserved until it is
  // committed or dropped.
  base::Result<std::optional<WorkspaceSnapshot>, BackupError> snapshot_workspace(
      WalkObserver* observer = nullptr);

  // After the run: records into the snapshot's turn, in one manifest write,
  // a "modify" change per modified file, then a "modify" change per deleted
  // file (both pointing at the snapshot's copy), then a "create" change per
  // created file, each in walk order and each only when the turn has not
  // recorded that path yet, together with the directories on the way to
  // each "modify" file as the snapshot found them. Then removes the
  // snapshot's copies that no record, no other live snapshot and no save in
  // progress needs. Fails with the manifest's error (then nothing of this
  // commit is recorded and no copy is removed); with "turn <id> was rolled
  // back while the run went on" when a rollback removed the turn's
  // directory meanwhile and there is something to record; with
  // "<workspace>: <system error text>" when the workspace directory's
  // entries cannot be read; with "a rollback ran while the run went on;
  // what the run changed is not recorded" (recording nothing, since the
  // snapshot's copies may hold what that rollback undid) when a rollback
  // that undid something ran since the snapshot; or, after recording the
  // rest, with "<path> changed, but its earlier state could not be saved:
  // <error>" for a file whose copy the snapshot could not make
  // (WorkspaceDiff::unrecorded), or with "<folder>: <system error text>
  // before the run; what the run changed below it is not recorded" (or
  // "after the run") when the snapshot's walk (or the commit's) could not
  // list a folder below the workspace, whether or not files turn up below
  // it. Each failure marks the snapshot's turn incomplete.
  base::Result<void, BackupError> commit_snapshot(WorkspaceSnapshot snapshot,
                                                  WalkObserver* observer = nullptr);

  // Rolls the workspace back to how it was at the end of turn `target`.
  // `target` is a recorded turn, or a turn begun in this session that
  // recorded nothing. The turns undone are exactly the recorded turns begun
  // after it (by each manifest's "begun_order"; for a turn without a
  // manifest, the place noted by begin_turn; manifests without the member
  // come before all others and among themselves by id bytes). Each path
  // steps back once: to what the earliest undone turn that recorded it
  // (with a copy that is there) holds. Every manifest of the session is
  // read first, so an unreadable or invalid one fails the rollback before
  // anything changes. The workspace path is checked next (check_current):
  // a rollback never acts on, nor answers for, a directory the path no
  // longer leads to; but when there are turns to undo and nothing is there
  // any more, or an empty folder stands there, that folder is made or taken
  // (WorkspaceRoot::take_over_again: only one of the server's user, or of
  // the recorded owner, that no one may write in whom the record did not
  // allow) as the session's directory from then on, and ends with the
  // workspace's own mode, owner and group. The whole
  // rollback holds the records lock exclusively. A rollback reads, writes,
  // creates and deletes only inside the workspace directory, and nothing
  // inside the runtime's own folders: each recorded path (its exact bytes)
  // must lie below the workspace's canonical path, and is reached from that
  // directory one component at a time without following a link (the
  // directories of the last path stay open for the next); the file itself
  // is acted on relative to its directory. The whole rollback is judged
  // before anything changes: each file to put back that must also be a
  // folder on the way to another fails it, and so does a directory on the
  // way that cannot be looked at; what stands in the way is noted. No file
  // with content is ever unlinked unless the store holds its bytes: what a
  // rollback takes out of the workspace, and every version it replaces,
  // goes through TakeOut and MovedAsideFolder, which take the entry out of
  // the way first and then judge what they took, so that a save by rename
  // at the name meanwhile stays in the workspace (a regular file moved
  // aside into the session and listed in `moved_aside`, unless it is empty
  // or equals a copy that a turn that stays holds for its path, or the copy
  // put back over it, when it is removed and listed in `removed`; a link
  // moved aside as the link; a FIFO, socket or device removed, never
  // opened; a folder file by file, keeping its shape, then removed).
  // Then:
  //   what is in the way: a folder where a file goes, or a file, link or
  //     FIFO where a folder on the way to one must be, is taken out;
  //   files put back: in batches (at most 8,192 files in 400 folders), the
  //     store checked before each, the copies (opened through the held
  //     session directory) written into temporaries beside the files (with
  //     the copy's owner and bits, write_restore_temporary), all recorded
  //     first in one record made through the held session directory
  //     (RestoreTemporaries::prepare_all) and the recorded temporaries of
  //     killed restores in those folders removed; the file system flushed
  //     once (syncfs); each file is linked into the moved-aside folder
  //     (or a holding folder beside it, across mounts) and trades places
  //     with its temporary in one rename, and what that took out is kept
  //     or removed as above; the file system flushed again. A kill at any
  //     point leaves each file old or new. Missing directories on the way are made, private (0700)
  //     while the rollback fills them; at the end they get the mode, and the owner and group where
  //     the process may set them (keep_owner_and_mode), that the oldest undone turn recorded for
  //     them; without a record, no more than 0700 and than the bits of the
  //     nearest existing parent, with that parent's owner and group where
  //     permitted. An existing directory on the way that a turn recorded
  //     ends as recorded: whole when it was born after the recording turn
  //     began, otherwise no wider (its bits and the record's), with the
  //     recorded owner and group where permitted;
  //   then files recorded as created: whatever stands at the path (a link
  //     is not followed) is taken out; when it, or a directory on the way,
  //     is missing or no longer a directory there is nothing to do, and
  //     when its metadata cannot be read it is passed over; a path that a
  //     file put back needs as a folder is left to it;
  //   either: a path on the way through one of the runtime's own folders is
  //     passed over (and logged);
  //   last, each undone turn's directory is renamed aside in the held
  //     session directory (UndoneTurns::set_aside) and its saved paths
  //     forgotten; the folders set aside are removed after the answer on
  //     this manager's thread.
  // The checkpoint store is checked (SessionStore::check) before anything
  // is read from it, before what is in the way is taken out, before each
  // batch of files put back, before created files are taken out (through
  // the held session directory) and before the turns' directories are set
  // aside; a failed check stops the rollback with its
  // error, and when it is the first, nothing has changed.
  // A rollback with turns to undo makes the commits of the snapshots taken
  // before it record nothing (commit_snapshot).
  // When the workspace directory was moved elsewhere meanwhile, the paths
  // of the result name where the files were written. `incomplete_turns` of
  // the result names the turns begun after the target that are incomplete.
  // Fails with the error of the store check or of check_current; with kNotFound "turn <target>
  // not found" when target is neither recorded nor begun in this session;
  // with "<path> is outside the workspace <workspace>"; with "<dir> is a
  // symbolic link, not followed", or "<dir> is not a directory", for a
  // component on the way that became one while the rollback ran (nothing
  // is done through it); with "<path>: cannot be put back both as
  // a file and as a folder of other files put back"; with "<copy>: <system
  // error text>" naming a saved copy that went missing; or with the first
  // failing step's error, "<path>: <text>". What was done up to
  // then stays done; the turns' directories stay.
  base::Result<RestoreResult, BackupError> restore_to_turn(std::string_view target);

  // A seam for tests: `hook` is called at each step of every later rollback
  // (RollbackStep), on the rollback's thread, while it holds the records
  // lock. Set it before a rollback starts, not during one.
  void set_rollback_hook(RollbackHook hook) { rollback_hook_ = std::move(hook); }

  // A seam for tests: how the removal of undone turns starts its thread
  // (UndoneTurns::set_thread_start; a test refuses it as a container at
  // its limit on processes does). Set it before a rollback starts.
  void set_removal_thread_start(ThreadStart start) { undone_.set_thread_start(std::move(start)); }

  // Waits until the folders of the turns rolled back so far are removed
  // (restore_to_turn sets them aside and removes them on a thread of this
  // manager; destroying the manager stops that, and what is left goes with
  // the next rollback or the clean-up of idle sessions).
  void wait_for_undone_turns() { undone_.wait(); }

 private:
  // save_before_write once the turn is known.
  base::Result<void, BackupError> save_in_turn(const std::filesystem::path& target,
                                               const std::string& turn);
  // commit_snapshot without marking the turn.
  base::Result<void, BackupError> commit(WorkspaceSnapshot& snapshot, WalkObserver* observer);
  // Appends to the manifest of `turn_id` under the manifest mutex.
  base::Result<void, BackupError> record(const std::string& turn_id, const ManifestAppend& append);
  // The place begin_turn noted for `turn_id`, if it was begun.
  std::optional<std::uint64_t> begun_order(const std::string& turn_id) const;
  // When begin_turn last began `turn_id`, if it was begun.
  std::optional<base::SystemTime> begun_at(const std::string& turn_id) const;
  // Marks `turn_id` incomplete (logged with `error`) and gives `error` back.
  BackupError mark_incomplete(const std::string& turn_id, BackupError error);
  // begin_turn's search for what killed rollbacks left, into `begun`.
  base::Result<void, BackupError> recover_left(TurnBegun& begun);

  const WorkspaceRoot root_;
  const OwnFolders own_folders_;
  const std::filesystem::path session_dir_;
  const SessionStore store_;
  const base::Clock& clock_;
  base::FileOps& ops_;

  std::shared_mutex records_mutex_;
  // The rollbacks that undid something, under records_mutex_: a commit
  // whose snapshot saw fewer records nothing (commit_snapshot).
  std::uint64_t rollbacks_ = 0;
  // Whether the temporaries killed rollbacks left unrecorded were looked
  // for by name (remove_left_temporaries: once per server, at its first
  // begin-turn or rollback), under records_mutex_.
  bool looked_for_left_temporaries_ = false;

  mutable std::shared_mutex turn_mutex_;
  std::optional<std::string> current_turn_;
  std::uint64_t turns_begun_ = 0;
  std::unordered_map<std::string, std::uint64_t> begun_;
  std::unordered_map<std::string, base::SystemTime> begun_at_;
  std::set<std::string> incomplete_;

  std::shared_ptr<SaveLedger> ledger_ = std::make_shared<SaveLedger>();
  RollbackHook rollback_hook_;
  std::mutex manifest_mutex_;

  // Last, so that its thread has stopped before anything it uses goes.
  UndoneTurns undone_;
};

}  // namespace tessaron::tools::backup
