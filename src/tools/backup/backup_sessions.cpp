/*
 * Holds one shared session per workspace key in a map guarded by a reader-writer lock. ensure
 * starts from find, and ensure_current from ensure; each takes the write lock only when that first
 * look settles nothing. Sessions are created with the write lock held, so a creator must not call
 * back into the table.
 */
#include "tools/backup/backup_sessions.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "tools/backup/backup_log.h"

namespace tessaron::tools::backup {

BackupSessionTable::BackupSessionTable(CreateSession create) : create_(std::move(create)) {
  if (!create_) {
    create_ = [](const std::filesystem::path& workspace) {
      return BackupManager::create_session(workspace);
    };
  }
}

std::shared_ptr<BackupManager> BackupSessionTable::find(const std::filesystem::path& workspace) {
  const base::PathKey key(workspace);
  std::shared_lock lock(mu_);
  const auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<BackupManager> BackupSessionTable::ensure(const std::filesystem::path& workspace) {
  if (auto found = find(workspace)) return found;
  const base::PathKey key(workspace);
  std::unique_lock lock(mu_);
  if (const auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  auto created = create_(workspace);
  if (!created) {
    // Released before logging, so other callers do not wait for the log.
    lock.unlock();
    base::log::warn(kLogTarget, "failed to create backup session: " + created.error().text);
    return nullptr;
  }
  sessions_.emplace(key, *created);
  return *created;
}

std::shared_ptr<BackupManager> BackupSessionTable::ensure_current(
    const std::filesystem::path& workspace) {
  const std::shared_ptr<BackupManager> found = ensure(workspace);
  if (found == nullptr || found->check_current()) return found;
  const base::PathKey key(workspace);
  std::unique_lock lock(mu_);
  std::shared_ptr<BackupManager>& held = sessions_[key];
  if (held != found && held != nullptr) return held;  // replaced meanwhile
  auto created = create_(workspace);
  if (!created) {
    // The lookup by operator[] inserts a null entry when the key is absent. Left null, it would
    // make ensure return null from its second lookup instead of creating a session.
    if (held == nullptr) held = found;
    lock.unlock();
    base::log::warn(kLogTarget, "failed to create backup session: " + created.error().text);
    return found;
  }
  // Begun before the session is stored, so no other caller can get it without the turn. Whatever
  // begin_turn returns, the session is stored.
  if (const std::optional<std::string> turn = found->current_turn()) {
    (void)(*created)->begin_turn(*turn);
  }
  held = *created;
  lock.unlock();
  base::log::info(
      kLogTarget, "backup: workspace directory replaced, new checkpoint session",
      {{"workspace", path_text(workspace)}, {"session", path_text((*created)->session_dir())}});
  return *created;
}

}  // namespace tessaron::tools::backup
