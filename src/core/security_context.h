#pragma once

// The process-wide services that guard and undo what tools do: the
// permission policy, the broker of interactive permission prompts and the
// table of per-workspace checkpoint sessions. The stdio server builds one
// at start-up and hands a copy to every plain request; streaming requests
// and the one-shot command road have none.

#include <filesystem>
#include <memory>
#include <vector>

#include "tools/backup/backup_sessions.h"
#include "tools/policy/engine.h"

namespace tessaron::core::permission {
class PermissionBroker;
}

namespace tessaron::core {

// Three shared references, in this order; copying the context copies the
// references, and the services live until the last copy is gone. Any member
// may be null only in tests; the stdio server fills all three.
struct SecurityContext {
  std::shared_ptr<tools::policy::PolicyEngine> policy_engine;
  std::shared_ptr<permission::PermissionBroker> permission_broker;
  // One checkpoint session per workspace path (compared as base::PathKey:
  // neither resolved nor lower-cased), created on first use; entries stay
  // for the life of the process.
  std::shared_ptr<tools::backup::BackupSessionTable> backup_sessions;

  // The checkpoint session of `workspace`, created on first use, and made
  // anew when the path leads to another directory than the session's
  // (BackupSessions::ensure_current); null when it cannot be created (the
  // table logs the warning "failed to create backup session: {error}" and
  // the next call tries again) or when the context has no table.
  // Concurrent first calls for one workspace share one session. Blocking
  // (directory creation); thread-safe.
  std::shared_ptr<tools::backup::BackupManager> ensure_backup(
      const std::filesystem::path& workspace) const;
};

// The runtime's own folders and files that a checkpoint session must treat
// as no part of any workspace: what the runtime keeps in its per-user
// ".tessaron" directory (the configuration and the user's hooks file, the
// lock file, the session, image and skill stores, the checkpoints, the
// Python tool environments, the uv cache and the package-index health
// file), by either home rule, the session and image stores as configured
// (TESSARON_IMAGES_DIR included) and the lock file as configured
// (TESSARON_LOCK_FILE). The ".tessaron" directory itself is not one: the
// session scratch workspaces below it get checkpoints. Read from the
// environment on each call.
std::vector<std::filesystem::path> runtime_own_folders();

// The table of checkpoint sessions the stdio server uses: each session is
// made with runtime_own_folders() as they are at that moment.
std::shared_ptr<tools::backup::BackupSessionTable> make_backup_session_table();

}  // namespace tessaron::core
