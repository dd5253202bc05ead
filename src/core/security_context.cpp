#include "core/security_context.h"

#include "base/home.h"
#include "core/stdio/lock.h"
#include "core/stdio/server.h"
#include "session/layout.h"

namespace tessaron::core {

std::shared_ptr<tools::backup::BackupManager> SecurityContext::ensure_backup(
    const std::filesystem::path& workspace) const {
  if (!backup_sessions) return nullptr;
  return backup_sessions->ensure_current(workspace);
}

std::vector<std::filesystem::path> runtime_own_folders() {
  // What the runtime keeps in its per-user ".tessaron" directory, by both
  // home rules (base/home.h). Not the directory as a whole: the session
  // scratch workspaces ("scratch/<session>") live in it too.
  static constexpr const char* kKept[] = {
      "config.toml", "hooks.json",  "tessaron.lock", "sessions", "images",
      "skills",      "checkpoints", "python-tools",  "uv-cache", "pypi-index-health.json"};
  std::vector<std::filesystem::path> own;
  for (const char* name : kKept) {
    own.push_back(base::tessaron_dir_or_tmp(name));
    if (auto user = base::tessaron_user_dir(name)) own.push_back(std::move(*user));
  }
  own.push_back(session::sessions_root_or_default(std::nullopt));
  own.push_back(session::images_root_or_default(std::nullopt));
  const stdio::StdioOptions defaults;
  own.emplace_back(stdio::lock_path(defaults.lock_env_var, defaults.lock_file_name));
  return own;
}

std::shared_ptr<tools::backup::BackupSessionTable> make_backup_session_table() {
  return std::make_shared<tools::backup::BackupSessionTable>(
      [](const std::filesystem::path& workspace) {
        return tools::backup::BackupManager::create_session(workspace, runtime_own_folders());
      });
}

}  // namespace tessaron::core
