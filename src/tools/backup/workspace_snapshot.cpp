#include "tools/backup/workspace_snapshot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "tools/backup/file_copy.h"

namespace tessaron::tools::backup {
namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                   static_cast<std::uint64_t>(st.st_size)};
}

template <class Keep>
void remove_staged(const std::filesystem::path& staging_dir, Keep&& should_remove) {
  DIR* dir = ::opendir(staging_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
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
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), stamp);
  return true;
}

const FileStamp* SnapshotFiles::find(const PathKey& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// --- StagingLease -------------------------------------------------------------

StagingLease& StagingLease::operator=(StagingLease&& other) noexcept {
  if (this != &other) {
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
  keys_.clear();
  return unneeded;
}

void StagingLease::finish_removal(const std::vector<PathKey>& keys) {
  if (ledger_ != nullptr && !keys.empty()) ledger_->end_removal(turn_, keys);
}

void StagingLease::release() {
  if (ledger_ != nullptr && !keys_.empty()) ledger_->release_holds(turn_, keys_);
  keys_.clear();
}

// --- Scan, diff, clean-up ---------------------------------------------------------

void scan_and_stage_workspace(const std::filesystem::path& workspace,
                              const std::filesystem::path& canonical_root, SaveLedger& ledger,
                              WorkspaceSnapshot& snapshot, WalkObserver* observer) {
  walk_tracked_files(
      workspace,
      [&](const WalkEntry& entry) {
        struct stat st;
        const bool stat_ok = ::lstat(entry.path.c_str(), &st) == 0;
        const int stat_errno = stat_ok ? 0 : errno;
        if (!stat_ok && is_absent_errno(stat_errno)) return;  // vanished since listed
        PathKey key(canonical_walk_path(canonical_root, entry.relative));
        if (snapshot.files.contains(key) || snapshot.left_out.contains(key)) return;
        if (!stat_ok) {
          // Its state cannot be told; saying "created" later would make a
          // rollback delete a file that existed.
          snapshot.left_out.insert(std::move(key));
          return;
        }
        const FileStamp stamp = stamp_of(st);
        switch (ledger.begin_stage(snapshot.turn_id, key)) {
          case SaveLedger::StageDecision::kAlreadySaved:
            break;
          case SaveLedger::StageDecision::kShareCopy:
            snapshot.lease.add(key);
            break;
          case SaveLedger::StageDecision::kMakeCopy: {
            const bool copied =
                copy_to_new_file(key.path(), snapshot.staging_dir / key.copy_name()).ok();
            ledger.end_copy(snapshot.turn_id, key, copied);
            if (!copied) {
              snapshot.left_out.insert(std::move(key));
              return;
            }
            snapshot.lease.add(key);
            break;
          }
        }
        snapshot.files.insert(std::move(key), stamp);
      },
      observer);
}

WorkspaceDiff diff_workspace(const std::filesystem::path& workspace,
                             const std::filesystem::path& canonical_root,
                             const SnapshotFiles& files, const PathKeySet& left_out,
                             WalkObserver* observer) {
  WorkspaceDiff diff;
  for (const auto& [key, stamp] : files) {
    struct stat st;
    if (::stat(key.path().c_str(), &st) != 0) {
      // Unreadable is changed as far as the snapshot can tell; recording
      // nothing would drop the only copy of its earlier content.
      if (is_absent_errno(errno)) {
        diff.deleted.push_back(key);
      } else {
        diff.modified.push_back(key);
      }
      continue;
    }
    if (stamp_of(st) != stamp) diff.modified.push_back(key);
  }
  PathKeySet created;
  walk_tracked_files(
      workspace,
      [&](const WalkEntry& entry) {
        PathKey key(canonical_walk_path(canonical_root, entry.relative));
        if (files.contains(key) || left_out.contains(key) || created.contains(key)) return;
        created.insert(key);
        diff.created.push_back(std::move(key));
      },
      observer);
  return diff;
}

void cleanup_staged_by_names(const std::filesystem::path& staging_dir,
                             const std::unordered_set<std::string>& names) {
  if (names.empty()) return;
  remove_staged(staging_dir, [&](const std::string& name) { return names.contains(name); });
}

void cleanup_snapshot_staged(const std::filesystem::path& staging_dir,
                             const std::unordered_set<std::string>& names,
                             const std::unordered_set<std::string>& keep) {
  if (names.empty()) return;
  remove_staged(staging_dir, [&](const std::string& name) {
    return names.contains(name) && !keep.contains(name);
  });
}

}  // namespace tessaron::tools::backup
