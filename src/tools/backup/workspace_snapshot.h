#pragma once

// Snapshots of a workspace's tracked files around a process run: what a
// snapshot holds, the scan that makes it, the comparison that finds what a
// run changed, and the removal of copies that turned out to be unneeded.
// BackupManager::snapshot_workspace and commit_snapshot put these together.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/manifest.h"
#include "tools/backup/path_key.h"
#include "tools/backup/save_ledger.h"
#include "tools/backup/workspace_root.h"
#include "tools/backup/workspace_walk.h"

namespace tessaron::tools::backup {

// The modification time (nanosecond resolution; the Unix epoch when the
// file system gives none) and length of a file. Equal only when seconds,
// nanoseconds and length are all equal.
struct FileStamp {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t length = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The tracked files of a snapshot: PathKey -> FileStamp in the order the walk
// found them. Of equal keys the first stays.
class SnapshotFiles {
 public:
  using Entry = std::pair<PathKey, FileStamp>;

  // Adds `key` unless an equal key is there; returns whether it was added.
  bool insert(PathKey key, FileStamp stamp);
  bool contains(const PathKey& key) const { return index_.contains(key); }
  // The stamp of `key`, or nullptr.
  const FileStamp* find(const PathKey& key) const;
  // The position of `key` in walk order, or nullopt.
  std::optional<std::size_t> index_of(const PathKey& key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<PathKey, std::size_t, PathKeyHash> index_;
};

// A tracked file whose stamp was read but whose copy could not be made:
// the stamp, and the copy's error text.
struct Uncopied {
  FileStamp stamp;
  std::string error;
};
using UncopiedFiles = std::unordered_map<PathKey, Uncopied, PathKeyHash>;

// A directory below the workspace whose entries the scan could not read:
// its path below the workspace ("/"-separated) and the errno value.
struct UnlistedFolder {
  std::string relative;
  int error = 0;
};

// The snapshot's holds on copies in the staging directory (see SaveLedger).
// Dropping the lease releases them and leaves the copies where they are.
// Move-only.
class StagingLease {
 public:
  StagingLease() = default;
  StagingLease(std::shared_ptr<SaveLedger> ledger, std::string turn)
      : ledger_(std::move(ledger)), turn_(std::move(turn)) {}
  StagingLease(StagingLease&&) noexcept = default;
  StagingLease& operator=(StagingLease&& other) noexcept;
  ~StagingLease() { release(); }

  // Records a hold that the ledger granted on `key`.
  void add(PathKey key) { keys_.push_back(std::move(key)); }
  const std::vector<PathKey>& keys() const { return keys_; }
  // Releases the holds; returns the keys whose copies no one needs any more,
  // marked busy in the ledger until finish_removal.
  std::vector<PathKey> release_and_take_unneeded();
  void finish_removal(const std::vector<PathKey>& keys);
  // Releases the holds.
  void release();

 private:
  std::shared_ptr<SaveLedger> ledger_;
  std::string turn_;
  std::vector<PathKey> keys_;
};

// A snapshot taken before a process run, consumed by the commit after it.
struct WorkspaceSnapshot {
  // The "originals" directory of the snapshot's turn, where copies are made.
  std::filesystem::path staging_dir;
  // The turn that was current at the snapshot; the commit records into it.
  std::string turn_id;
  // How many rollbacks of the session had undone something when the
  // snapshot was taken: after another one, its copies may be stale.
  std::uint64_t rollbacks_seen = 0;
  // One entry per tracked regular file found.
  SnapshotFiles files;
  // Tracked files whose state could not be read or copied; the commit
  // records nothing about them.
  PathKeySet left_out;
  // Of those, the ones whose stamp was read but whose copy failed (the
  // checkpoint folder's file system full, say), with the copy's error: if
  // the run changes one, the turn cannot undo that, and the commit says so.
  UncopiedFiles uncopied;
  // The directories the scan walked below the workspace, by their path below
  // it, as they were before the run.
  std::unordered_map<std::string, DirectoryRecord> directories;
  // The directories below the workspace the scan could not list, in walk
  // order: what they held before the run is not known.
  std::vector<UnlistedFolder> unlisted;
  StagingLease lease;
};

// What a run changed, each list in walk order.
struct WorkspaceDiff {
  std::vector<PathKey> modified;  // stamp differs; the copy holds the earlier content
  std::vector<PathKey> created;   // not in the snapshot
  std::vector<PathKey> deleted;   // gone; the copy holds the earlier content
  // Files of the snapshot's `uncopied` that changed or went: their earlier
  // content was never saved.
  std::vector<PathKey> unrecorded;
  // Tracked files found below a folder the snapshot could not list: they
  // may have been there before the run, so they are neither created nor
  // recorded.
  std::vector<PathKey> not_recorded;
  // The directories below the workspace this walk could not list, in walk
  // order: what the run made in them is not known.
  std::vector<UnlistedFolder> unlisted;

  bool empty() const { return modified.empty() && created.empty() && deleted.empty(); }
};

// Walks the directory of `root` (walk_tracked_files, skipping the folders
// in `skip`) and fills snapshot.files, snapshot.directories and
// snapshot.unlisted (the folders below it whose entries could not be
// read). For each
// tracked regular file: its stamp is read without following a link (a file
// that vanished is passed over, one whose identity is in `skip`, one of the
// runtime's own files, too; any other failure, or something other than a
// regular file now in its place, puts it in left_out); its key is its
// canonical path (the root's canonical path joined with the walk's
// relative path); unless the turn already holds its earlier state, its
// content is copied to snapshot.staging_dir under its copy name
// (copy_checked_file through `ops`: only the regular file that was
// stamped, never a link or another file swapped in meanwhile), or the copy
// that another live snapshot of the turn made is shared. A failed copy puts
// the file in left_out, and in uncopied when the copy itself failed (the
// checkpoint folder full, say); one that changed while it was copied (not
// the file that was stamped) is logged instead. A key met again is passed over. Fails with
// "<workspace>: <system error text>" when the workspace directory's own
// entries cannot be read (it may be searched but not read).
base::Result<void, BackupError> scan_and_stage_workspace(
    const WorkspaceRoot& root, const FileIdSet& skip, SaveLedger& ledger,
    WorkspaceSnapshot& snapshot, WalkObserver* observer = nullptr,
    base::FileOps& ops = base::posix_file_ops());

// Compares the workspace directory of `root` with `files`, reaching every
// file below it without following a link. Per entry, in order: a regular
// file whose stamp differs is modified; a file that is gone (it, or a
// directory on the way, missing or no longer a directory) is deleted;
// anything else in its place (a link, a directory) and any other failure
// to read its metadata (a directory on the way made unsearchable) makes it
// modified: its state can no longer be told, so its copy is kept and a
// rollback brings it back. A tracked file the walk (skipping `skip`) finds
// whose key is neither in `files` nor in `left_out`, and that is not one of
// the runtime's own files (its identity in `skip`), is created (once per
// key, in walk order), unless it lies below one of the `unlisted` folders:
// then it is not_recorded, since it may well have been there before the
// run. Each entry of `uncopied` that is judged the same way as modified or
// deleted is unrecorded. The directories the walk could not list go to
// `unlisted`. Fails as scan_and_stage_workspace does when the workspace
// directory's entries cannot be read.
base::Result<WorkspaceDiff, BackupError> diff_workspace(
    const WorkspaceRoot& root, const FileIdSet& skip, const SnapshotFiles& files,
    const PathKeySet& left_out, const UncopiedFiles& uncopied = {},
    const std::vector<UnlistedFolder>& unlisted = {}, WalkObserver* observer = nullptr);

// The first of `unlisted` that `relative` (a path below the workspace) lies
// below, or nullptr.
const UnlistedFolder* unlisted_folder_of(const std::vector<UnlistedFolder>& unlisted,
                                         std::string_view relative);

// Lists `staging_dir` and deletes each entry whose name (invalid UTF-8
// replaced by U+FFFD) is in `names` and not in `keep`. Failures are
// ignored.
void cleanup_snapshot_staged(const std::filesystem::path& staging_dir,
                             const std::unordered_set<std::string>& names,
                             const std::unordered_set<std::string>& keep);

}  // namespace tessaron::tools::backup
