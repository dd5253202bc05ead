#include "core/security_context.h"

namespace tessaron::core {

std::shared_ptr<tools::backup::BackupManager> SecurityContext::ensure_backup(
    const std::filesystem::path& workspace) const {
  if (!backup_sessions) return nullptr;
  return backup_sessions->ensure(workspace);
}

}  // namespace tessaron::core
