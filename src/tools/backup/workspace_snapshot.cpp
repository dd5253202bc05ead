/*
 * Stamps and copies a workspace's tracked files before a process run, then works out afterwards
 * which ones the run touched. The scan turns each file the walk reports into a path key, asks the
 * ledger whether a copy is needed, and leaves its results in the snapshot: stamps, holds on
 * copies, and files or folders it could not read. The diff walks again and marks known files by
 * their position in the stamp list, then looks up directly those the walk did not settle. Both
 * passes build keys from the same canonical root, so a file matches itself across them.
 */
#include "tools/backup/workspace_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/beneath.h"
#include "base/descriptor_budget.h"
#include "base/log.h"
#include "base/text.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/file_copy.h"

namespace tessaron::tools::backup {
namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                   static_cast<std::uint64_t>(st.st_size)};
}

// Works in two passes: names are gathered first and unlinked after the listing is closed, because
// POSIX leaves it open how readdir treats entries removed while it runs.
template <class Keep>
void remove_staged(const std::filesystem::path& staging_dir, Keep&& should_remove) {
  DIR* dir = base::open_listing(staging_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // The predicate sees the decoded name, but the raw bytes are what is kept: a name with U+FFFD
    // substituted in it would no longer reach the file on disk.
    if (should_remove(base::decode_utf8_lossy(raw))) doomed.emplace_back(raw);
  }
  ::closedir(dir);
  for (const std::string& name : doomed) {
    ::unlink((staging_dir / name).c_str());
  }
}

}  // namespace

// --- SnapshotFiles ------------------------------------------------------------

bool SnapshotFiles::insert(PathKey key, FileStamp stamp) {
  if (index_.contains(key)) return false;
  // The size before the append is the new entry's position: the first key gets 0, the second 1.
  // The index takes a copy of the key here, so the move on the next line must stay after it.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), stamp);
  return true;
}

// The pointer leads into the entry vector, so a later insert that makes the vector grow
// invalidates it.
const FileStamp* SnapshotFiles::find(const PathKey& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::optional<std::size_t> SnapshotFiles::index_of(const PathKey& key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// --- StagingLease -------------------------------------------------------------

StagingLease& StagingLease::operator=(StagingLease&& other) noexcept {
  if (this != &other) {
    // The holds have to go back under the old ledger and turn, so this comes before either is
    // overwritten. The self-assignment test above keeps a lease from giving up its own holds here.
    release();
    ledger_ = std::move(other.ledger_);
    turn_ = std::move(other.turn_);
    keys_ = std::move(other.keys_);
    other.keys_.clear();
  }
  return *this;
}

std::vector<PathKey> StagingLease::release_and_take_unneeded() {
  if (ledger_ == nullptr) return {};
  std::vector<PathKey> unneeded = ledger_->release_holds_and_take_unneeded(turn_, keys_);
  // With the keys cleared, the destructor does not release the same holds a second time. The
  // ledger and turn stay set because finish_removal still needs them.
  keys_.clear();
  return unneeded;
}

// Takes the keys as an argument since the lease's own list is already empty by now; pass what
// release_and_take_unneeded returned, once those copies are dealt with.
void StagingLease::finish_removal(const std::vector<PathKey>& keys) {
  if (ledger_ != nullptr && !keys.empty()) ledger_->end_removal(turn_, keys);
}

// May be called repeatedly: after the first call the key list is empty and the ledger is not asked
// again. A moved-from lease has no ledger, so its destructor releases nothing.
void StagingLease::release() {
  if (ledger_ != nullptr && !keys_.empty()) ledger_->release_holds(turn_, keys_);
  keys_.clear();
}

// --- Scan, diff, clean-up ---------------------------------------------------------

namespace {

// "<workspace>: <system error text>" for a walk that could not read the
// workspace directory's entries.
BackupError unlisted_root(const WorkspaceRoot& root, int error) {
  BackupError out = BackupError::from_errno(error);
  out.text = path_text(root.workspace()) + ": " + out.text;
  return out;
}

}  // namespace

base::Result<void, BackupError> scan_and_stage_workspace(const WorkspaceRoot& root,
                                                         const FileIdSet& skip, SaveLedger& ledger,
                                                         WorkspaceSnapshot& snapshot,
                                                         WalkObserver* observer,
                                                         base::FileOps& ops) {
  const std::filesystem::path canonical_root(root.canonical());
  const std::string root_name = canonical_root.filename().native();
  const int root_error = walk_tracked_files(
      root.fd(), root_name, skip,
      [&](const WalkEntry& entry) {
        const std::string name(entry.name);
        struct stat st;
        const bool stat_ok = ::fstatat(entry.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        // Saved at once, before another call can overwrite errno.
        const int stat_errno = stat_ok ? 0 : errno;
        if (!stat_ok && is_absent_errno(stat_errno)) return;  // vanished since listed
        if (stat_ok && skip.contains(file_id(st))) return;    // the runtime's own file
        PathKey key(canonical_walk_path(canonical_root, entry.relative));
        // Checked against both sets, so whichever outcome a key got first stands and the ledger is
        // asked about it only once per scan.
        if (snapshot.files.contains(key) || snapshot.left_out.contains(key)) return;
        if (!stat_ok || !S_ISREG(st.st_mode)) {
          // Its state cannot be told, or it changed since it was listed;
          // saying "created" later would make a rollback delete a file
          // that existed.
          snapshot.left_out.insert(std::move(key));
          return;
        }
        // The stamp and the copy check below both use this one stat result, which ties the
        // recorded stamp to the file that gets copied.
        const FileStamp stamp = stamp_of(st);
        switch (ledger.begin_stage(snapshot.turn_id, key)) {
          // No hold is taken, as the turn already has the earlier state, but the file still goes
          // into the list below so that the diff can compare its stamp.
          case SaveLedger::StageDecision::kAlreadySaved:
            break;
          case SaveLedger::StageDecision::kShareCopy:
            snapshot.lease.add(key);
            break;
          case SaveLedger::StageDecision::kMakeCopy: {
            auto copied = copy_checked_file(entry.dir_fd, name, st,
                                            snapshot.staging_dir / key.copy_name(), ops);
            // Reported on success and failure alike, before the branch, so that each copy begun
            // for the ledger is also ended there. The lease gets the key only once the copy has
            // succeeded.
            ledger.end_copy(snapshot.turn_id, key, copied.ok());
            if (!copied) {
              if (copied.error().kind == BackupErrorKind::kInvalidInput) {
                // Swapped or replaced by another program while it was read:
                // no state of the file from before the run to go back to.
                base::log::warn(kLogTarget, "backup: snapshot passed over a file that changed",
                                {{"path", path_text(key.path())}});
              } else {
                // Copies the key, which is moved into left_out just below; the file ends up in
                // both.
                snapshot.uncopied.emplace(key, Uncopied{stamp, copied.error().text});
              }
              snapshot.left_out.insert(std::move(key));
              return;
            }
            snapshot.lease.add(key);
            break;
          }
        }
        snapshot.files.insert(std::move(key), stamp);
      },
      observer,
      [&](const WalkDirectory& directory) {
        // The walk reports a directory before listing it, so one that opens but cannot be listed
        // appears here and in unlisted too. The mask drops the file type and keeps the permission,
        // set-id and sticky bits: 040755 becomes 0755.
        snapshot.directories.emplace(
            std::string(directory.relative),
            DirectoryRecord{canonical_walk_path(canonical_root, directory.relative).native(),
                            static_cast<std::uint32_t>(directory.st.st_mode & 07777),
                            static_cast<std::uint32_t>(directory.st.st_uid),
                            static_cast<std::uint32_t>(directory.st.st_gid)});
      },
      [&](std::string_view relative, int error) {
        snapshot.unlisted.push_back(UnlistedFolder{std::string(relative), error});
      });
  if (root_error != 0) return base::Err(unlisted_root(root, root_error));
  return {};
}

namespace {

// kNot means only that the walk did not settle the file, not that it is gone; look_up then gives
// the final answer as a Found value.
enum class Seen { kNot, kSame, kChanged };
enum class Found { kSame, kChanged, kGone };

// Looks a file up below the root without following a link and compares it
// with its stamp. What cannot be told counts as changed: recording nothing
// would drop the only copy of its earlier content.
Found look_up(const WorkspaceRoot& root, const PathKey& key, const FileStamp& stamp) {
  const std::optional<std::string> relative = root.relative(key.path());
  if (!relative) return Found::kChanged;
  auto parent = base::open_parent_beneath(root.fd(), *relative);
  if (!parent) return is_absent_beneath(parent.error()) ? Found::kGone : Found::kChanged;
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return is_absent_errno(errno) ? Found::kGone : Found::kChanged;
  }
  // A link or directory now at this path fails the first test and so counts as changed, whatever
  // its time and size.
  return S_ISREG(st.st_mode) && stamp_of(st) == stamp ? Found::kSame : Found::kChanged;
}

}  // namespace

const UnlistedFolder* unlisted_folder_of(const std::vector<UnlistedFolder>& unlisted,
                                         std::string_view relative) {
  for (const UnlistedFolder& folder : unlisted) {
    // The length test keeps the index in range and rules out the folder itself; the slash test
    // stops sibling matches. For folder "src", "src/a.cc" has '/' at index 3 and matches, while
    // "src2/a.cc" has '2' there and does not.
    if (relative.size() > folder.relative.size() && relative.starts_with(folder.relative) &&
        relative[folder.relative.size()] == '/') {
      return &folder;
    }
  }
  return nullptr;
}

base::Result<WorkspaceDiff, BackupError> diff_workspace(
    const WorkspaceRoot& root, const FileIdSet& skip, const SnapshotFiles& files,
    const PathKeySet& left_out, const UncopiedFiles& uncopied,
    const std::vector<UnlistedFolder>& unlisted, WalkObserver* observer) {
  WorkspaceDiff diff;
  const std::filesystem::path canonical_root(root.canonical());
  // Runs parallel to the entries of `files`: slot n belongs to the nth file of the snapshot.
  std::vector<Seen> seen(files.size(), Seen::kNot);
  PathKeySet created;
  const int root_error = walk_tracked_files(
      root.fd(), canonical_root.filename().native(), skip,
      [&](const WalkEntry& entry) {
        PathKey key(canonical_walk_path(canonical_root, entry.relative));
        const std::string name(entry.name);
        struct stat st;
        if (const auto index = files.index_of(key)) {
          // If the stat fails or finds something other than a regular file, the slot stays kNot
          // and the lookup after the walk decides.
          if (::fstatat(entry.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(st.st_mode)) {
            seen[*index] = stamp_of(st) == *files.find(key) ? Seen::kSame : Seen::kChanged;
          }
          return;
        }
        if (left_out.contains(key) || created.contains(key)) return;
        // The runtime's own file (the configuration in a workspace that
        // holds it) is no workspace content.
        if (::fstatat(entry.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            skip.contains(file_id(st))) {
          return;
        }
        // Holds the keys of both lists below, so a repeated key is reported once, whether as
        // created or as not_recorded.
        created.insert(key);
        // A walk that could not look in a folder knows nothing of what was
        // there: a rollback must not delete it as new.
        if (unlisted_folder_of(unlisted, entry.relative) != nullptr) {
          diff.not_recorded.push_back(std::move(key));
        } else {
          diff.created.push_back(std::move(key));
        }
      },
      observer, {},
      [&](std::string_view relative, int error) {
        // These are folders unreadable after the run; the `unlisted` parameter holds those
        // unreadable before it, and only that one decides what counts as created.
        diff.unlisted.push_back(UnlistedFolder{std::string(relative), error});
      });
  if (root_error != 0) return base::Err(unlisted_root(root, root_error));
  std::size_t i = 0;
  for (const auto& [key, stamp] : files) {
    // The counter must advance once per entry, in insertion order, to stay in step with the
    // positions index_of gave out during the walk.
    switch (seen[i++]) {
      case Seen::kSame:
        break;
      case Seen::kChanged:
        diff.modified.push_back(key);
        break;
      case Seen::kNot:
        // Covers files the walk missed, such as those below a folder it could not list: one that
        // is still there with an equal stamp is not reported as deleted.
        switch (look_up(root, key, stamp)) {
          case Found::kSame:
            break;
          case Found::kChanged:
            diff.modified.push_back(key);
            break;
          case Found::kGone:
            diff.deleted.push_back(key);
            break;
        }
        break;
    }
  }
  for (const auto& [key, file] : uncopied) {
    if (look_up(root, key, file.stamp) != Found::kSame) diff.unrecorded.push_back(key);
  }
  return diff;
}

void cleanup_snapshot_staged(const std::filesystem::path& staging_dir,
                             const std::unordered_set<std::string>& names,
                             const std::unordered_set<std::string>& keep) {
  if (names.empty()) return;
  remove_staged(staging_dir, [&](const std::string& name) {
    // With names {a, b} and keep {b}, only a is deleted; other entries in the directory are left
    // alone.
    return names.contains(name) && !keep.contains(name);
  });
}

}  // namespace tessaron::tools::backup
