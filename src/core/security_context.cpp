#include "core/security_context.h"

#include "base/home.h"
#include "session/layout.h"

namespace tessaron::core {

std::shared_ptr<tools::backup::BackupManager> SecurityContext::ensure_backup(
    const std::filesystem::path& workspace) const {
  if (!backup_sessions) return nullptr;
  return backup_sessions->ensure(workspace);
}

std::vector<std::filesystem::path> runtime_own_folders() {
  return {base::tessaron_dir_or_tmp("."), session::sessions_root_or_default(std::nullopt),
          session::images_root_or_default(std::nullopt)};
}

std::shared_ptr<tools::backup::BackupSessionTable> make_backup_session_table() {
  return std::make_shared<tools::backup::BackupSessionTable>(
      [](const std::filesystem::path& workspace) {
        return tools::backup::BackupManager::create_session(workspace, runtime_own_folders());
      });
}

}  // namespace tessaron::core
