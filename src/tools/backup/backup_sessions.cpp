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
    lock.unlock();
    base::log::warn(kLogTarget, "failed to create backup session: " + created.error().text);
    return nullptr;
  }
  sessions_.emplace(key, *created);
  return *created;
}

}  // namespace tessaron::tools::backup
