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

  // The checkpoint session of `workspace`, created on first use; null when
  // it cannot be created (the table logs the warning "failed to create
  // backup session: {error}" and the next call tries again) or when the
  // context has no table. Concurrent first calls for one workspace share
  // one session. Blocking (directory creation); thread-safe.
  std::shared_ptr<tools::backup::BackupManager> ensure_backup(
      const std::filesystem::path& workspace) const;
};

// The runtime's own folders that a checkpoint session must treat as no part
// of any workspace, besides the checkpoints' own per-user ".tessaron"
// directory: that directory as the stores find it (home_directory()), and
// the default session and image stores (TESSARON_IMAGES_DIR included).
// Read from the environment on each call.
std::vector<std::filesystem::path> runtime_own_folders();

// The table of checkpoint sessions the stdio server uses: each session is
// made with runtime_own_folders() as they are at that moment.
std::shared_ptr<tools::backup::BackupSessionTable> make_backup_session_table();

}  // namespace tessaron::core
