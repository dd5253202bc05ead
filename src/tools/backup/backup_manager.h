#pragma once

// `BackupManager`: the checkpoint session of one workspace. It keeps, turn by
// turn, the earlier state of the workspace files that tools change, so that
// the host can later undo whole turns.
//
// On disk, below the per-user "checkpoints" directory:
//   <workspace hash, 16 hex digits>/<session UUID v4>/turn-<turn id>/
//       manifest.json          the turn's Manifest
//       originals/<copy name>  saved copies (PathKey::copy_name)
// Every directory the session creates is private to the user (0700).
//
// Thread-safety: all methods may be called concurrently. Locks, each held
// only for short in-memory sections: the current turn's lock, the
// SaveLedger's mutex and the manifest mutex (held while one manifest is read
// and rewritten). No two of them are ever held at once. A path that is
// being recorded or copied is marked busy in the ledger; whoever holds such
// a mark may take the manifest mutex, never the other way round.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/manifest.h"
#include "tools/backup/save_ledger.h"
#include "tools/backup/workspace_snapshot.h"

namespace tessaron::tools::backup {

// What a rollback did.
struct RestoreResult {
  std::vector<std::filesystem::path> restored;  // files whose copy was put back, in order
  std::vector<std::filesystem::path> removed;   // created files that were deleted, in order
  std::vector<std::string> rolled_back_turns;   // undone turn ids, ascending
};

// True when `turn_id` can name a turn directory: it is valid UTF-8 and holds
// no "/" and no NUL byte. The empty id is valid.
bool is_valid_turn_id(std::string_view turn_id);

class BackupManager {
 public:
  // Starts a new session for `workspace` (the path exactly as given; see
  // workspace_hash) in a fresh directory named by a random UUID v4, creating
  // missing parents. The "checkpoints" directory, the workspace directory
  // and the session directory, found or made, must each be a real directory
  // of the effective user that group and others cannot write
  // (check_private_dir). Fails with kNotFound "cannot resolve home
  // directory" when there is no home directory, with the error of that
  // check, or with the operating-system error of the directory creation. Every call makes a new
  // session. `clock` gives the manifests' "started_at" and must outlive the manager.
  static base::Result<std::shared_ptr<BackupManager>, BackupError> create_session(
      const std::filesystem::path& workspace, const base::Clock& clock = base::real_clock());

  // A manager of `workspace` over an existing session directory. Prefer
  // create_session.
  BackupManager(std::filesystem::path workspace, std::filesystem::path session_dir,
                const base::Clock& clock = base::real_clock());
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // The workspace exactly as given to create_session.
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& session_dir() const { return session_dir_; }
  // session_dir / ("turn-" + turn_id).
  std::filesystem::path turn_dir(std::string_view turn_id) const;

  // Makes `turn_id` the current turn, replacing any earlier one. Touches
  // neither the disk nor the saved paths. Fails with kInvalidInput (and
  // changes nothing) when the id is not valid (is_valid_turn_id).
  base::Result<void, BackupError> begin_turn(std::string turn_id);
  // The current turn, if a turn has begun.
  std::optional<std::string> current_turn() const;

  // The ids of the turns that recorded something (a "turn-<id>" entry that
  // holds a "manifest.json"), ascending by bytes. A missing or unreadable
  // session directory gives an empty list; a failed listing an error.
  base::Result<std::vector<std::string>, BackupError> list_turns() const;

  // The paths whose earlier state `turn_id` has recorded.
  PathKeySet saved_paths(const std::string& turn_id) const;

  // Records the state of one file in the current turn just before a tool
  // writes it: an existing file's content is copied into the turn's
  // "originals" and a "modify" change is recorded; a file that does not
  // exist (ENOENT, ENOTDIR) gets a "create" change. The path is resolved
  // first: an existing file to its canonical path
  // (canonicalize_or_normalize), a missing one to where creating it would
  // put it (base::resolve_physical), so a rollback finds it again without
  // following a link. The first save of a path in a turn wins: later saves
  // of it do nothing; a save of a path that another thread is saving waits
  // for it; a failed save lets the next one try again. Fails with
  // kInvalidInput "no active turn — call begin_turn() first" before any
  // begin_turn; with kInvalidInput "<path> is outside the workspace
  // <workspace>" when the resolved path does not lie below the workspace
  // (WorkspaceRoot), since a rollback touches nothing outside it; with the
  // error of a metadata read that cannot tell whether the file exists;
  // with the error of the directory creation, the copy or the manifest.
  base::Result<void, BackupError> save_before_write(const std::filesystem::path& path);

  // Takes a snapshot of `workspace` before a process run (see
  // scan_and_stage_workspace), recording into the current turn. Gives
  // nothing when no turn is current or the turn's "originals" directory
  // cannot be created. The snapshot's copies stay reserved until it is
  // committed or dropped.
  std::optional<WorkspaceSnapshot> snapshot_workspace(const std::filesystem::path& workspace,
                                                      WalkObserver* observer = nullptr);

  // After the run: records into the snapshot's turn, in one manifest write,
  // a "modify" change per modified file, then a "modify" change per deleted
  // file (both pointing at the snapshot's copy), then a "create" change per
  // created file, each in walk order and each only when the turn has not
  // recorded that path yet. Then removes the snapshot's copies that no
  // record, no other live snapshot and no save in progress needs. Fails
  // with the manifest's error; then nothing of this commit is recorded and
  // no copy is removed.
  base::Result<void, BackupError> commit_snapshot(WorkspaceSnapshot snapshot,
                                                  const std::filesystem::path& workspace,
                                                  WalkObserver* observer = nullptr);

  // Rolls the workspace back to how it was at the end of turn `target`:
  // the turns listed after it (by bytes) are undone newest first, each
  // turn's changes last first, and each undone turn's directory is removed
  // and its saved paths forgotten. A rollback reads, writes, creates and
  // deletes only inside the workspace: each recorded path (its exact bytes)
  // must lie below the workspace's canonical path (WorkspaceRoot), whose
  // directory is opened once through that path without following a link,
  // and is reached from there one component at a time without following a
  // link (base::open_parent_beneath); the file itself is acted on relative
  // to its directory. Per change:
  //   "create": the entry at the path itself (a link is not followed) is
  //     removed if it exists; when it, or a directory on the way, is
  //     missing there is nothing to do, and when its metadata cannot be
  //     read it is passed over, so the rest still rolls back;
  //   "modify": the copy, if it exists, is copied back over the file with
  //     the copy's permission bits (replace_with_copy), missing directories
  //     on the way created, and temporary files of earlier restores killed
  //     before their end removed from that directory first.
  // Fails with kNotFound "turn <target> not found" when target is not a
  // recorded turn; with "<path> is outside the workspace <workspace>";
  // with "<dir> is a symbolic link, not followed" or "<dir> is not a
  // directory" for a component on the way that is no longer a directory
  // of the workspace (nothing is done through it); or with the first
  // failing step's error. What was done up to then stays done.
  base::Result<RestoreResult, BackupError> restore_to_turn(std::string_view target);

 private:
  // Appends `changes` to the manifest of `turn_id` under the manifest mutex.
  base::Result<void, BackupError> record(const std::string& turn_id,
                                         const std::vector<Change>& changes);

  const std::filesystem::path workspace_;
  const std::filesystem::path session_dir_;
  const base::Clock& clock_;

  mutable std::shared_mutex turn_mutex_;
  std::optional<std::string> current_turn_;

  std::shared_ptr<SaveLedger> ledger_ = std::make_shared<SaveLedger>();
  std::mutex manifest_mutex_;
};

}  // namespace tessaron::tools::backup
