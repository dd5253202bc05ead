/*
 * Starts a checkpoint session and keeps track of its turns in memory, while their directories and
 * manifests live on disk. create_session fixes the workspace, makes the session directory and
 * builds the manager. begin_turn then gives a turn its place and start time under turn_mutex_, and
 * record hands both to the manifest append. list_turns reads the disk instead, so a turn that was
 * begun but has no manifest is not in its answer.
 */
#include "tools/backup/backup_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/descriptor_budget.h"
#include "base/home.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/private_dirs.h"
#include "tools/backup/workspace_hash.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

}  // namespace

// A "/" would split the directory name into two path components, and a NUL would cut the path
// short where c_str() passes it to a system call.
bool is_valid_turn_id(std::string_view turn_id) {
  // Listing decodes directory names lossily, so an id that is not valid
  // UTF-8 could never be found again.
  return turn_id.find('/') == std::string_view::npos &&
         turn_id.find('\0') == std::string_view::npos && base::is_valid_utf8(turn_id);
}

Result<std::shared_ptr<BackupManager>, BackupError> BackupManager::create_session(
    const std::filesystem::path& workspace, const std::vector<std::filesystem::path>& own_folders,
    const base::Clock& clock, base::FileOps& ops) {
  const std::optional<std::filesystem::path> checkpoints = base::tessaron_user_dir("checkpoints");
  if (!checkpoints) return Err(BackupError::not_found("cannot resolve home directory"));
  std::vector<std::filesystem::path> own = own_folders;
  own.push_back(*checkpoints);
  // Runs before any directory is made, so a workspace that is refused leaves nothing behind on
  // disk.
  auto root = WorkspaceRoot::fix(workspace, OwnFolders(own).ids().ids);
  if (!root) return Err(std::move(root).error());
  std::filesystem::path session_dir =
      *checkpoints / workspace_hash(workspace) / base::new_uuid_v4();
  if (auto created = create_checked_private_dirs(*checkpoints, session_dir); !created) {
    return Err(std::move(created).error());
  }
  return std::make_shared<BackupManager>(std::move(*root), std::move(own), std::move(session_dir),
                                         clock, ops, *checkpoints);
}

// Members are initialised in the order of their declaration, and this relies on it: store_ reads
// the member session_dir_, since the parameter has been moved from by then, and undone_ needs the
// descriptor that store_ holds.
BackupManager::BackupManager(WorkspaceRoot root, std::vector<std::filesystem::path> own_folders,
                             std::filesystem::path session_dir, const base::Clock& clock,
                             base::FileOps& ops, std::filesystem::path store)
    : root_(std::move(root)),
      own_folders_(std::move(own_folders)),
      session_dir_(std::move(session_dir)),
      store_(std::move(store), session_dir_),
      clock_(clock),
      ops_(ops),
      undone_(store_.session_fd(), ops_) {}

// The prefix keeps odd ids usable as names: the empty id gives "turn-", and ".." gives "turn-.."
// rather than the parent directory.
std::filesystem::path BackupManager::turn_dir(std::string_view turn_id) const {
  std::string name = "turn-";
  name.append(turn_id);
  return session_dir_ / name;
}

Result<TurnBegun, BackupError> BackupManager::begin_turn(std::string turn_id) {
  if (!is_valid_turn_id(turn_id)) {
    return Err(
        BackupError::invalid_input("invalid turn id: it must be UTF-8 without \"/\" or NUL"));
  }
  TurnBegun begun;
  // Runs before turn_mutex_ is taken. On failure, whatever was already put into begun is still
  // returned.
  if (auto recovered = recover_left(begun); !recovered) {
    base::log::warn(kLogTarget, "backup: what a stopped rollback left could not all be found",
                    {{"error", recovered.error().text}});
  }
  const base::SystemTime began = clock_.system_now();
  std::unique_lock lock(turn_mutex_);
  // Both maps copy the id, so the move into current_turn_ has to come last. Beginning "a", "b" and
  // "a" again leaves "b" at 2 and "a" at 3, with the later start time.
  begun_at_[turn_id] = began;
  begun_[turn_id] = ++turns_begun_;
  current_turn_ = std::move(turn_id);
  return begun;
}

std::optional<std::uint64_t> BackupManager::begun_order(const std::string& turn_id) const {
  std::shared_lock lock(turn_mutex_);
  const auto it = begun_.find(turn_id);
  if (it == begun_.end()) return std::nullopt;
  return it->second;
}

std::optional<base::SystemTime> BackupManager::begun_at(const std::string& turn_id) const {
  std::shared_lock lock(turn_mutex_);
  const auto it = begun_at_.find(turn_id);
  if (it == begun_at_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> BackupManager::current_turn() const {
  std::shared_lock lock(turn_mutex_);
  return current_turn_;
}

PathKeySet BackupManager::saved_paths(const std::string& turn_id) const {
  return ledger_->saved_paths(turn_id);
}

std::vector<std::string> BackupManager::incomplete_turns() const {
  std::shared_lock lock(turn_mutex_);
  return std::vector<std::string>(incomplete_.begin(), incomplete_.end());
}

BackupError BackupManager::mark_incomplete(const std::string& turn_id, BackupError error) {
  {
    // The inner block releases the lock before the logging. Marking a turn twice keeps one entry,
    // as incomplete_ is a set.
    std::unique_lock lock(turn_mutex_);
    incomplete_.insert(turn_id);
  }
  base::log::warn(kLogTarget, "backup: turn not fully recorded",
                  {{"turn_id", turn_id}, {"error", error.text}});
  return error;
}

Result<std::vector<std::string>, BackupError> BackupManager::list_turns() const {
  struct stat st;
  if (::stat(session_dir_.c_str(), &st) != 0) return std::vector<std::string>{};
  DIR* dir = base::open_listing(session_dir_.c_str());
  if (dir == nullptr) return Err(BackupError::from_errno(errno));
  std::vector<std::string> ids;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each pass because a failed stat below leaves it set.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Kept before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Err(BackupError::from_errno(err));
      break;
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = base::decode_utf8_lossy(raw);
    if (name.size() < 5 || name.compare(0, 5, "turn-") != 0) continue;
    struct stat manifest;
    // Uses the raw bytes, because the decoded name may differ from the one on disk.
    if (::stat((session_dir_ / std::string(raw) / kManifestFileName).c_str(), &manifest) != 0) {
      continue;
    }
    ids.push_back(name.substr(5));
  }
  // The order is by bytes, not by number or by when turns began: "10" comes before "2".
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

Result<void, BackupError> BackupManager::record(const std::string& turn_id,
                                                const ManifestAppend& append) {
  // Each lookup takes and releases turn_mutex_ before manifest_mutex_ is locked, so the two are
  // never held together. An id that was never begun passes on no order and no time.
  const std::optional<std::uint64_t> order = begun_order(turn_id);
  const std::optional<base::SystemTime> began = begun_at(turn_id);
  std::lock_guard lock(manifest_mutex_);
  return append_to_manifest(turn_dir(turn_id), turn_id, append, clock_.system_now(), order, began,
                            ops_);
}

}  // namespace tessaron::tools::backup
