#pragma once

// Finding the checkpoint session of a workspace: the interface the
// checkpoint methods work against, and the process-wide table behind it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

#include "base/path_key.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/backup_manager.h"

namespace tessaron::tools::backup {

// Thread-safe.
class BackupSessions {
 public:
  virtual ~BackupSessions() = default;

  // The session of `workspace`, or null when there is none. Creates nothing.
  virtual std::shared_ptr<BackupManager> find(const std::filesystem::path& workspace) = 0;
  // The session of `workspace`, created on first use; null when it cannot
  // be created (the next call tries again).
  virtual std::shared_ptr<BackupManager> ensure(const std::filesystem::path& workspace) = 0;
  // As ensure, for recording: a session whose workspace path no longer
  // leads to its directory (BackupManager::check_current: removed and made
  // again, moved aside, a link re-pointed) is replaced by a new session for
  // the directory the path leads to now, which takes over the current turn
  // (logged as "backup: workspace directory replaced, new checkpoint
  // session"); the turns of the old session are no longer listed nor rolled
  // back. When no new session can be made (nothing at the path), the old
  // one stays and is returned: its recording fails and says why.
  virtual std::shared_ptr<BackupManager> ensure_current(const std::filesystem::path& workspace) = 0;
};

// One session per workspace for the life of the table. Workspace paths are
// compared as base::PathKey ("/w", "/w/", "//w" and "/w/./" are one key;
// case-sensitive; links not resolved). A failed creation is logged as the
// warning "failed to create backup session: " + error text.
class BackupSessionTable final : public BackupSessions {
 public:
  using CreateSession = std::function<base::Result<std::shared_ptr<BackupManager>, BackupError>(
      const std::filesystem::path& workspace)>;

  // `create` makes a new session (BackupManager::create_session by default).
  explicit BackupSessionTable(CreateSession create = {});

  std::shared_ptr<BackupManager> find(const std::filesystem::path& workspace) override;
  // Looks up under the read lock; otherwise takes the write lock, looks up
  // again and creates the session there, so concurrent callers share one.
  std::shared_ptr<BackupManager> ensure(const std::filesystem::path& workspace) override;
  // The replacement, too, is made under the write lock, after looking
  // again, so concurrent callers share one new session.
  std::shared_ptr<BackupManager> ensure_current(const std::filesystem::path& workspace) override;

 private:
  CreateSession create_;
  std::shared_mutex mu_;
  std::map<base::PathKey, std::shared_ptr<BackupManager>> sessions_;
};

}  // namespace tessaron::tools::backup
