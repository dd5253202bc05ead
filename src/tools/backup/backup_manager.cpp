#include "tools/backup/backup_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

#include "base/text.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/private_dirs.h"
#include "tools/backup/workspace_hash.h"
#include "tools/util/path.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

// A random UUID version 4, hyphenated, lower case.
std::string new_uuid_v4() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t b = 0; b < 4; ++b) bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

bool is_valid_turn_id(std::string_view turn_id) {
  // Listing decodes directory names lossily, so an id that is not valid
  // UTF-8 could never be found again.
  return turn_id.find('/') == std::string_view::npos &&
         turn_id.find('\0') == std::string_view::npos && base::is_valid_utf8(turn_id);
}

Result<std::shared_ptr<BackupManager>, BackupError> BackupManager::create_session(
    const std::filesystem::path& workspace, const base::Clock& clock) {
  const std::optional<std::filesystem::path> checkpoints = util::tessaron_user_dir("checkpoints");
  if (!checkpoints) return Err(BackupError::not_found("cannot resolve home directory"));
  std::filesystem::path session_dir = *checkpoints / workspace_hash(workspace) / new_uuid_v4();
  if (auto created = create_checked_private_dirs(*checkpoints, session_dir); !created) {
    return Err(std::move(created).error());
  }
  return std::make_shared<BackupManager>(std::move(session_dir), clock);
}

BackupManager::BackupManager(std::filesystem::path session_dir, const base::Clock& clock)
    : session_dir_(std::move(session_dir)), clock_(clock) {}

std::filesystem::path BackupManager::turn_dir(std::string_view turn_id) const {
  std::string name = "turn-";
  name.append(turn_id);
  return session_dir_ / name;
}

Result<void, BackupError> BackupManager::begin_turn(std::string turn_id) {
  if (!is_valid_turn_id(turn_id)) {
    return Err(
        BackupError::invalid_input("invalid turn id: it must be UTF-8 without \"/\" or NUL"));
  }
  std::unique_lock lock(turn_mutex_);
  current_turn_ = std::move(turn_id);
  return {};
}

std::optional<std::string> BackupManager::current_turn() const {
  std::shared_lock lock(turn_mutex_);
  return current_turn_;
}

PathKeySet BackupManager::saved_paths(const std::string& turn_id) const {
  return ledger_->saved_paths(turn_id);
}

Result<std::vector<std::string>, BackupError> BackupManager::list_turns() const {
  struct stat st;
  if (::stat(session_dir_.c_str(), &st) != 0) return std::vector<std::string>{};
  DIR* dir = ::opendir(session_dir_.c_str());
  if (dir == nullptr) return Err(BackupError::from_errno(errno));
  std::vector<std::string> ids;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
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
    if (::stat((session_dir_ / std::string(raw) / kManifestFileName).c_str(), &manifest) != 0) {
      continue;
    }
    ids.push_back(name.substr(5));
  }
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

Result<void, BackupError> BackupManager::record(const std::string& turn_id,
                                                const std::vector<Change>& changes) {
  std::lock_guard lock(manifest_mutex_);
  return append_to_manifest(turn_dir(turn_id), turn_id, changes, clock_.system_now());
}

}  // namespace tessaron::tools::backup
